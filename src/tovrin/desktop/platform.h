#pragma once
// Facts about the machine and the desktop that diagnostics and the dialogs need, with one
// branch per platform.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovrin/review/preroll.h"

namespace tovrin {

// The user's home folder (HOME, else the password database; USERPROFILE on Windows).
// Empty when none can be found.
std::filesystem::path home_folder();

// The current working folder; empty when it cannot be read (for example it was deleted).
std::filesystem::path working_folder();

// One line naming the operating system, its release and its version, e.g.
// "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (Debian GNU/Linux 12 (bookworm))".
std::string os_description();

// The C runtime the program runs on, read at run time: the GNU C library's version
// ("2.36") where the program runs on it, otherwise the compiler runtime's version.
std::string c_runtime_version();

// Opens a web address in the default browser (xdg-open off Windows, the shell on Windows)
// without waiting for the browser. Throws OSError when the opener cannot be started.
void open_url_in_browser(const std::string& url);

// Whether an executable of that name is found on PATH (off Windows; false on Windows).
bool program_on_path(const std::string& name);

// Starts a program with these arguments (the program first, looked up on PATH) without a
// shell and without waiting for it; the child is reaped whenever it ends, and `ended`, when
// given, is then called from the reaping thread with its exit status (128 + the signal for
// one that was killed). Throws OSError when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv,
                    std::function<void(int status)> ended = {});

// The command that plays a clip from `start_seconds` on in the first player found of mpv,
// vlc and ffplay (each told the start time in its own option), or none when none is found.
// `clip` must be an absolute path, so that no player can read it as one of its options.
std::optional<std::vector<std::string>> clip_player_command(
    const std::string& clip, double start_seconds,
    const std::function<bool(const std::string&)>& has_program = program_on_path);

// The same command for a flagged clip: playback starts `preroll_seconds` before the trigger
// time (review/preroll.h), at the clip's start at the earliest.
std::optional<std::vector<std::string>> trigger_player_command(
    const std::string& clip, double trigger_seconds,
    double preroll_seconds = DEFAULT_PREROLL_SECONDS,
    const std::function<bool(const std::string&)>& has_program = program_on_path);

}  // namespace tovrin
