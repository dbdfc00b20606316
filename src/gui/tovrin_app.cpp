// Construction of the window controller: its images, icon and preferences, then the panes
// (window_build.cpp), and the routing of the window's close request.
#include "gui/tovrin_app.h"

#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QMainWindow>
#include <QTimer>

#include "gui/resources.h"
#include "util/errors.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

// The images the buttons wear, beside the brand's two.
const std::vector<std::pair<QString, QString>> UI_ICON_FILES = {
    {QStringLiteral("browse"), QStringLiteral("ui-browse-18.png")},
    {QStringLiteral("start"), QStringLiteral("ui-start-18.png")},
    {QStringLiteral("cancel"), QStringLiteral("ui-cancel-18.png")},
    {QStringLiteral("results"), QStringLiteral("ui-results-18.png")},
    {QStringLiteral("check"), QStringLiteral("ui-check-18.png")},
    {QStringLiteral("about"), QStringLiteral("ui-about-18.png")},
    {QStringLiteral("evidence"), QStringLiteral("ui-evidence-18.png")},
    {QStringLiteral("video"), QStringLiteral("ui-video-18.png")},
};

}  // namespace

// The order matters. Images load before build, so an unreadable one throws while the window is
// still empty, and the preferences, queue and cancel flag exist before any pane could use them.
// The event filter goes in after build, so no resize reaches fit_spacing before the panes are
// there.
TovrinApp::TovrinApp(QMainWindow* main_window, TovrinAppOptions options)
    : QObject(main_window), root_(main_window), options_(std::move(options)) {
  // The icon, the images (fatal when missing), the preferences.
  apply_window_icon(root_);
  ui_images_ = load_ui_images();
  preferences_ =
      options_.preferences_file ? load_preferences(*options_.preferences_file) : load_preferences();
  // Shared ownership lets a detached worker holding its own copy go on using the queue or flag
  // after the controller is gone.
  events_ = std::make_shared<EventQueue>();
  cancel_event_ = std::make_shared<CancelFlag>();
  build();
  // An accepted close deletes the window, and this controller with it as its child.
  root_->setAttribute(Qt::WA_DeleteOnClose);
  root_->installEventFilter(this);
  // Fires once, not repeatedly; with this as its context, Qt drops the call if the controller is
  // destroyed first.
  QTimer::singleShot(100, this, &TovrinApp::poll_events);
}

TovrinApp::~TovrinApp() {
  if (root_ != nullptr) root_->removeEventFilter(this);
}

// Joins the two brand images and the eight button icons into one list and reads each from the
// assets folder. The first failure throws, so a returned map is complete.
UiImages TovrinApp::load_ui_images() const {
  std::vector<std::pair<QString, QString>> files = {
      {QStringLiteral("header"), QStringLiteral("brand-header-36.png")},
      {QStringLiteral("watermark"), QStringLiteral("brand-watermark-96.png")}};
  files.insert(files.end(), UI_ICON_FILES.begin(), UI_ICON_FILES.end());
  UiImages images;
  for (const auto& [key, file] : files) {
    const fs::path path = resource_path("assets/" + file.toStdString(), options_.bundle_root);
    QImage image;
    {
      // A reader is used because it can say why decoding failed, and that reason goes into the
      // error text.
      QImageReader reader(QString::fromStdString(path.string()));
      image = reader.read();
      if (image.isNull()) {
        throw OSError("Cannot read image " + path.string() + ": " +
                      reader.errorString().toStdString());
      }
    }
    images.emplace(key, QPixmap::fromImage(image.convertToFormat(QImage::Format_RGBA8888)));
  }
  return images;
}

// Unlike the images, the icon is optional: a missing file or null icon leaves everything as it
// was. The error_code overload makes a file system error count as missing instead of throwing.
void TovrinApp::apply_window_icon(QWidget* window) const {
  const fs::path icon_path = resource_path("assets/tovrin.ico", options_.bundle_root);
  std::error_code ec;
  if (!fs::is_regular_file(icon_path, ec)) return;
  const QIcon icon(QString::fromStdString(icon_path.string()));
  if (icon.isNull()) return;  // the toolkit's own icon stays
  window->setWindowIcon(icon);
  QApplication::setWindowIcon(icon);
}

bool TovrinApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == root_ && event->type() == QEvent::Resize) fit_spacing();
  if (watched == root_ && event->type() == QEvent::Close && !closing_) {
    // Close events start out accepted, so returning true alone would still let the window close.
    // It is refused here and on_close decides; once closing_ is true, the event passes through to
    // the window.
    event->ignore();
    on_close();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tovrin
