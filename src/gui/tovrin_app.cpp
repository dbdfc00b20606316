// Construction of the window controller: its images, icon, preferences and bound values.
// The layout itself is built panel by panel in window_build.cpp.
#include "gui/tovrin_app.h"

#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QMainWindow>
#include <QTimer>
#include <QTreeWidget>

#include "gui/resources.h"
#include "gui/theme.h"
#include "tovrin/desktop/platform.h"
#include "util/errors.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

const std::vector<std::pair<QString, QString>> TovrinApp::DEVICE_VALUES = {
    {QStringLiteral("Auto"), QStringLiteral("auto")},
    {QStringLiteral("GPU"), QStringLiteral("cuda")},
    {QStringLiteral("CPU"), QStringLiteral("cpu")},
};
const std::vector<std::pair<QString, QString>> TovrinApp::STRATEGY_VALUES = {
    {QStringLiteral("Hybrid"), QStringLiteral("hybrid")},
    {QStringLiteral("Uniform"), QStringLiteral("uniform")},
    {QStringLiteral("Motion"), QStringLiteral("motion")},
};
const std::vector<QString> TovrinApp::FILTERS = {
    QStringLiteral("All"), QStringLiteral("Person Detected"), QStringLiteral("Needs Review"),
    QStringLiteral("No Person Detected"), QStringLiteral("Errors")};
const QString TovrinApp::UNREVIEWED_FILTER = QStringLiteral("Unreviewed");
const std::vector<std::pair<QString, QString>> TovrinApp::UI_ICON_FILES = {
    {QStringLiteral("browse"), QStringLiteral("ui-browse-18.png")},
    {QStringLiteral("start"), QStringLiteral("ui-start-18.png")},
    {QStringLiteral("cancel"), QStringLiteral("ui-cancel-18.png")},
    {QStringLiteral("results"), QStringLiteral("ui-results-18.png")},
    {QStringLiteral("check"), QStringLiteral("ui-check-18.png")},
    {QStringLiteral("about"), QStringLiteral("ui-about-18.png")},
    {QStringLiteral("evidence"), QStringLiteral("ui-evidence-18.png")},
    {QStringLiteral("video"), QStringLiteral("ui-video-18.png")},
};

// --- TovrinApp construction -------------------------------------------------------------------

TovrinApp::TovrinApp(QMainWindow* main_window, TovrinAppOptions options)
    : QObject(main_window), root(main_window), options_(std::move(options)) {
  // 2. icon, 3. images (fatal when missing), 4. preferences.
  window_icon_path = resource_path("assets/tovrin.ico", options_.bundle_root);
  _apply_window_icon(root);
  ui_images = _load_ui_images();
  preferences =
      options_.preferences_file ? load_preferences(*options_.preferences_file) : load_preferences();
  // 5. queue and flag.
  events = std::make_shared<EventQueue>();
  cancel_event = std::make_shared<CancelFlag>();
  // 6. bound values.
  input_var.set(qtext(preferences.input_folder));
  QString output = qtext(preferences.output_folder);
  if (output.isEmpty()) {
    output = QString::fromStdString((working_folder() / "Tovrin Results").string());
  }
  output_var.set(output);
  device_var.set(qtext(preferences.device));
  strategy_var.set(qtext(preferences.sampling_strategy));
  max_frames_var.set(QString::number(preferences.max_frames));
  for (const QString& name : FILTERS) filter_labels.try_emplace(name);
  filter_labels.try_emplace(UNREVIEWED_FILTER);
  for (const QString& name : {FILTERS[1], FILTERS[2], FILTERS[3]}) {
    summary_vars.try_emplace(name, QStringLiteral("0"));
  }
  // 7. widgets, 8. captions, 9. close routing, 10. first drain.
  _build();
  _update_filter_counts();
  root->setAttribute(Qt::WA_DeleteOnClose);
  root->installEventFilter(this);
  QTimer::singleShot(100, this, &TovrinApp::_poll_events);
}

TovrinApp::~TovrinApp() {
  if (root != nullptr) root->removeEventFilter(this);
}

std::map<QString, QPixmap> TovrinApp::_load_ui_images() {
  std::vector<std::pair<QString, QString>> files = {
      {QStringLiteral("header"), QStringLiteral("brand-header-36.png")},
      {QStringLiteral("watermark"), QStringLiteral("brand-watermark-96.png")}};
  files.insert(files.end(), UI_ICON_FILES.begin(), UI_ICON_FILES.end());
  std::map<QString, QPixmap> images;
  for (const auto& [key, file] : files) {
    const fs::path path = resource_path("assets/" + file.toStdString(), options_.bundle_root);
    QImage image;
    {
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

void TovrinApp::_apply_window_icon(QWidget* window) {
  std::error_code ec;
  if (!fs::is_regular_file(window_icon_path, ec)) return;
  const QIcon icon(QString::fromStdString(window_icon_path.string()));
  if (icon.isNull()) return;  // the toolkit's own icon stays
  window->setWindowIcon(icon);
  QApplication::setWindowIcon(icon);
}

void TovrinApp::_configure_styles() {
  root->setPalette(dark_palette());
  root->setStyleSheet(stylesheet());
}

bool TovrinApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == root && event->type() == QEvent::Resize) _fit_spacing();
  if (watched == root && event->type() == QEvent::Close && !closing_) {
    event->ignore();
    _on_close();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

QString TovrinApp::row_id(const QTreeWidgetItem* item) {
  return item->data(0, Qt::UserRole).toString();
}

QStringList TovrinApp::row_tags(const QTreeWidgetItem* item) {
  return item->data(0, Qt::UserRole + 1).toStringList();
}

}  // namespace tovrin
