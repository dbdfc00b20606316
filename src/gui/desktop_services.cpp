#include "gui/desktop_services.h"

#include <QDesktopServices>
#include <vector>

#include "util/errors.h"

namespace tovrin {

namespace {

QtUrlOpener or_qt(QtUrlOpener qt_open) {
  if (qt_open) return qt_open;
  return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

}  // namespace

PathOpener desktop_path_opener(ProgramFinder has_program, QtUrlOpener qt_open, OpenerEnded ended) {
  return [has_program = std::move(has_program), qt_open = or_qt(std::move(qt_open)),
          ended = std::move(ended)](const std::string& path) {
    if (has_program && has_program("xdg-open")) {
      spawn_detached({"xdg-open", path}, ended);
      return;
    }
    if (!qt_open(QUrl::fromLocalFile(QString::fromStdString(path)))) {
      throw OSError("No application on this desktop opens this file or folder");
    }
  };
}

UrlOpener desktop_url_opener(ProgramFinder has_program, QtUrlOpener qt_open) {
  return [has_program = std::move(has_program),
          qt_open = or_qt(std::move(qt_open))](const std::string& url) {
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
