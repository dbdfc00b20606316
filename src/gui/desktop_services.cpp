#include "gui/desktop_services.h"

#include <spawn.h>
#include <sys/wait.h>

#include <QDesktopServices>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "util/errors.h"

extern char** environ;

namespace tovrin {

namespace {

// Starts the program without waiting for it; a thread of its own reaps it and reports how
// it ended.
void spawn_reported(const std::vector<std::string>& argv, OpenerEnded ended) {
  std::vector<std::string> owned = argv;
  std::vector<char*> args;
  args.reserve(owned.size() + 1);
  for (std::string& a : owned) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, owned.front().c_str(), nullptr, nullptr, args.data(), environ);
  if (error != 0) {
    throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" +
                  owned.front() + "'");
  }
  std::thread([pid, ended = std::move(ended)] {
    int status = 0;
    pid_t done = -1;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != pid) return;
    ended(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }).detach();
}

QtUrlOpener or_qt(QtUrlOpener qt_open) {
  if (qt_open) return qt_open;
  return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

}  // namespace

PathOpener desktop_path_opener(ProgramFinder has_program, QtUrlOpener qt_open,
                               OpenerEnded ended) {
  return [has_program = std::move(has_program), qt_open = or_qt(std::move(qt_open)),
          ended = std::move(ended)](const std::string& path) {
    if (has_program && has_program("xdg-open")) {
      if (ended) {
        spawn_reported({"xdg-open", path}, ended);
      } else {
        spawn_detached({"xdg-open", path});
      }
      return;
    }
    if (!qt_open(QUrl::fromLocalFile(QString::fromStdString(path)))) {
      throw OSError("No application on this desktop opens this file or folder");
    }
  };
}

UrlOpener desktop_url_opener(ProgramFinder has_program, QtUrlOpener qt_open) {
  return [has_program = std::move(has_program), qt_open = or_qt(std::move(qt_open))](
             const std::string& url) {
    if (has_program && has_program("xdg-open")) {
      spawn_detached({"xdg-open", url});
      return;
    }
    if (!qt_open(QUrl(QString::fromStdString(url), QUrl::StrictMode))) {
      throw OSError("No web browser was found on this desktop");
    }
  };
}

}  // namespace tovrin
