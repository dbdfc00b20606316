#pragma once
// The desktop's own services for opening a local file or folder and a web address: the
// freedesktop opener (xdg-open) where it is installed, and Qt's desktop services otherwise,
// which know the openers of the common desktop environments.

#include <QUrl>
#include <functional>
#include <string>

#include "tovrin/desktop/gui_support.h"
#include "tovrin/desktop/platform.h"
#include "tovrin/diagnostics/readiness.h"

namespace tovrin {

using ProgramFinder = std::function<bool(const std::string&)>;
using QtUrlOpener = std::function<bool(const QUrl&)>;

// Called once the desktop's opener has ended, with its exit status (128 + the signal's
// number when a signal ended it), on a thread of its own.
using OpenerEnded = std::function<void(int status)>;

// Both throw OSError when neither way can open the target. xdg-open starts in the background:
// a desktop without an application for the target only shows in its exit status, which goes
// to `ended` (never called when Qt's services open it or the start fails).
PathOpener desktop_path_opener(ProgramFinder has_program = program_on_path,
                               QtUrlOpener qt_open = {}, OpenerEnded ended = {});
UrlOpener desktop_url_opener(ProgramFinder has_program = program_on_path, QtUrlOpener qt_open = {});

}  // namespace tovrin
