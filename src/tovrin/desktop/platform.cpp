/*
 * Answers questions about the host system and starts outside programs, with the branch for each
 * platform picked at compile time. The folder and version lookups give an empty path or a fallback
 * text when the answer is unknown, while failing to start a program throws OSError. A trigger time
 * becomes a player command in two steps, and that command is returned, not run. Off Windows, links
 * are opened through spawn_detached, so its reaper thread serves them too.
 */
#include "tovrin/desktop/platform.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/errors.h"
#include "util/numbers.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#ifndef _WIN32
// POSIX leaves it to the program to declare this variable; spawn_detached passes it on as the
// child's environment.
extern char** environ;
#endif

namespace tovrin {

std::filesystem::path home_folder() {
#ifdef _WIN32
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) {
    return std::filesystem::path(profile);
  }
  return {};
#else
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r also returns 0 when the user has no entry, and then leaves `found` null. The
  // folder's text lies in `buffer`, so it is copied into a path before the buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return {};
#endif
}

std::filesystem::path working_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  if (error) return {};
  return folder;
}

namespace {

#ifndef _WIN32
// PRETTY_NAME of /etc/os-release, without its quotes; empty when unknown.
std::string distribution_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // A lone quote is both front and back; without the length test, size() - 2 would wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}
#endif

}  // namespace

std::string os_description() {
#ifdef _WIN32
  // RtlGetVersion is not subject to the manifest-based version lie of GetVersionEx.
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  RTL_OSVERSIONINFOW info{};
  // The size field tells the system which structure it was handed, so it is filled in before the
  // call. If the function cannot be found, the zeros stay and the text reads "Windows 0 0.0.0".
  info.dwOSVersionInfoSize = sizeof(info);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    if (auto fn = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"))) {
      fn(&info);
    }
  }
  return "Windows " + std::to_string(info.dwMajorVersion) + " " +
         std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
#else
  struct utsname names {};
  if (uname(&names) != 0) return "unknown";
  std::string line = std::string(names.sysname) + " " + names.release + " " + names.version;
  if (const std::string distribution = distribution_name(); !distribution.empty()) {
    line += " (" + distribution + ")";
  }
  // One line, whatever the kernel or the distribution put into their texts.
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return line;
#endif
}

std::string c_runtime_version() {
#if defined(__GLIBC__)
  return gnu_get_libc_version();
#elif defined(_MSC_VER)
  // A value of 1939 becomes "19.39"; it is fixed at compile time, whereas the GNU library is asked
  // while running.
  return std::to_string(_MSC_VER / 100) + "." + std::to_string(_MSC_VER % 100);
#else
  return "unknown";
#endif
}

bool program_on_path(const std::string& name) {
#ifdef _WIN32
  (void)name;
  return false;
#else
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return false;
  const std::string_view dirs(path_env);
  std::size_t begin = 0;
  // The bound is inclusive so that a trailing colon still yields a last, empty entry: for "/bin:"
  // begin reaches 5, the size, and the entry is read as ".", the current folder.
  while (begin <= dirs.size()) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(begin, end - begin));
    if (dir.empty()) dir = ".";
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    // Directories can carry the execute permission too, hence the file test beside access.
    if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    begin = end + 1;
  }
  return false;
#endif
}

void spawn_detached(const std::vector<std::string>& argv, std::function<void(int status)> ended) {
  if (argv.empty()) throw OSError("[Errno 22] Invalid argument: no program to start");
#ifdef _WIN32
  (void)ended;
  throw OSError("[WinError 50] Starting programs is not supported here: '" + argv.front() + "'");
#else
  // posix_spawnp takes pointers to non-const characters, so they point into this copy, which must
  // stay unchanged until the call returns.
  std::vector<std::string> owned = argv;
  std::vector<char*> args;
  args.reserve(owned.size() + 1);
  for (std::string& a : owned) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, owned.front().c_str(), nullptr, nullptr, args.data(), environ);
  if (error != 0) {
    throw OSError("[Errno " + std::to_string(error) + "] " + os_error_text(error) + ": '" +
                  owned.front() + "'");
  }
  // Reap the child whenever it ends, without holding up the caller.
  std::thread([pid, ended = std::move(ended)] {
    int status = 0;
    pid_t done = -1;
    // A signal can interrupt the wait before the child has ended, so EINTR waits again. Another
    // failure leaves the loop with -1, and then `ended` is not called.
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != pid || !ended) return;
    // Exit code 3 is passed on as 3, death by signal 9 as 137.
    ended(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }).detach();
#endif
}

std::optional<std::vector<std::string>> clip_player_command(
    const std::string& clip, double start_seconds,
    const std::function<bool(const std::string&)>& has_program) {
  // Negative and NaN times both start at 0, as the comparison fails for either.
  const double start = start_seconds > 0.0 ? start_seconds : 0.0;
  const std::string seconds = format_fixed(start, 3);
  if (has_program("mpv")) return std::vector<std::string>{"mpv", "--start=" + seconds, clip};
  if (has_program("vlc")) return std::vector<std::string>{"vlc", "--start-time=" + seconds, clip};
  if (has_program("ffplay")) return std::vector<std::string>{"ffplay", "-ss", seconds, clip};
  return std::nullopt;
}

std::optional<std::vector<std::string>> trigger_player_command(
    const std::string& clip, double trigger_seconds, double preroll_seconds,
    const std::function<bool(const std::string&)>& has_program) {
  return clip_player_command(clip, playback_start_seconds(trigger_seconds, preroll_seconds),
                             has_program);
}

void open_url_in_browser(const std::string& url) {
#ifdef _WIN32
  const int wide_size = MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_size > 0 ? wide_size : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), wide_size);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number in the guise of a handle, and values above 32 mean success.
  if (result <= 32) {
    throw OSError("[WinError " + std::to_string(result) + "] The link could not be opened");
  }
#elif defined(__APPLE__)
  // The address goes to the opener as one argument, never through a shell.
  spawn_detached({"open", url});
#else
  // Failing to start xdg-open throws, but its later exit status goes unread, as no callback is
  // given.
  spawn_detached({"xdg-open", url});
#endif
}

}  // namespace tovrin
