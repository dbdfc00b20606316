#pragma once
// The desktop start of the program: taskbar identity, the dark main window, the window
// controller and the event loop.

#include <functional>

#include "gui/tovrin_app.h"

namespace tovrin {

// Returns 0 once the main window has been closed. A start-up failure (for example a missing
// image file) is thrown before any window is shown; the caller ends the program with it.
int run_desktop(int argc, char** argv);

// The same with the window's collaborators given, and a hook that runs once the window is
// shown (tests drive the program through it).
int run_desktop(int argc, char** argv, TovrinAppOptions options,
                const std::function<void(TovrinApp&)>& on_shown);

}  // namespace tovrin
