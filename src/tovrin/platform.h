#pragma once
// Facts about the machine and the desktop that diagnostics and the dialogs need, with one
// branch per platform.

#include <filesystem>
#include <string>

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

}  // namespace tovrin
