#pragma once
// The desktop start of the program: taskbar identity, the dark main window, the window
// controller and the event loop.

#include <functional>

#include "gui/tovrin_app.h"

namespace tovrin {

// Returns 0 once the main window has been closed, 1 when start-up fails (for example an
// image file is missing; the error is printed on standard error and no window is shown).
int run_desktop(int argc, char** argv);

// The same with the window's collaborators given, and a hook that runs once the window is
// shown (tests drive the program through it).
int run_desktop(int argc, char** argv, TovrinAppOptions options,
                const std::function<void(TovrinApp&)>& on_shown);

}  // namespace tovrin
