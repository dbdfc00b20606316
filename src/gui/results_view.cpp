// The result table, its counts and filter captions, and the evidence preview.
#include <QBrush>
#include <QColor>
#include <QImageReader>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "gui/desktop_services.h"
#include "gui/theme.h"
#include "gui/tovrin_app.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tovrin {
namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

const QString EM_DASH = QString::fromUtf8("\u2014");

bool is_existing_file(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(text), ec);
}

QString class_tag(const VideoScanResult& result) {
  if (!result.row.decided()) return QStringLiteral("error");
  if (result.row.status == "Person Detected") return QStringLiteral("person");
  if (result.row.status == "Needs Review") return QStringLiteral("review");
  return QStringLiteral("clear");
}

QColor tag_colour(const QString& tag) {
  if (tag == QLatin1String("person")) return QColor(color("teal"));
  if (tag == QLatin1String("review")) return QColor(color("amber"));
  if (tag == QLatin1String("error")) return QColor(color("danger"));
  return QColor(color("neutral"));
}

}  // namespace

QImage read_rgb_image(const QString& path) {
  QImage image;
  {
    // The reader owns the open file; leaving this scope closes it.
    QImageReader reader(path);
    image = reader.read();
    if (image.isNull()) throw ValueError(reader.errorString().toStdString());
  }
  return image.convertToFormat(QImage::Format_RGB888);
}

QImage shrink_to_fit(const QImage& image, int max_width, int max_height) {
  const int w = image.width();
  const int h = image.height();
  if (w <= max_width && h <= max_height) return image;
  int new_w = 0;
  int new_h = 0;
  // Integer arithmetic so that 896 x 504 gives exactly 480 x 270; sides cut toward zero.
  if (static_cast<long long>(w) * max_height >= static_cast<long long>(h) * max_width) {
    new_w = max_width;
    new_h = static_cast<int>(static_cast<long long>(h) * max_width / w);
  } else {
    new_h = max_height;
    new_w = static_cast<int>(static_cast<long long>(w) * max_height / h);
  }
  new_w = std::max(new_w, 1);
  new_h = std::max(new_h, 1);
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  const cv::Mat source(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                       static_cast<std::size_t>(rgb.bytesPerLine()));
  cv::Mat shrunk;
  cv::resize(source, shrunk, cv::Size(new_w, new_h), 0, 0, cv::INTER_LANCZOS4);
  QImage out(new_w, new_h, QImage::Format_RGB888);
  for (int y = 0; y < new_h; ++y) {
    std::copy_n(shrunk.ptr<uchar>(y), static_cast<std::size_t>(new_w) * 3, out.scanLine(y));
  }
  return out;
}

void TovrinApp::_apply_filter() {
  std::vector<VideoScanResult> shown;
  if (filter_var.get() == UNREVIEWED_FILTER) {
    std::copy_if(
        all_results.begin(), all_results.end(), std::back_inserter(shown),
        [this](const VideoScanResult& result) { return !review_marks.reviewed(result.row); });
  } else {
    shown = filter_results(all_results, filter_var.get().toStdString());
  }
  results->clear();
  visible_results.clear();
  for (std::size_t index = 0; index < shown.size(); ++index) {
    const VideoScanResult& result = shown[index];
    const ClipReportRow& row = result.row;
    const QString classification = row.decided() ? qtext(row.status) : QStringLiteral("Error");
    const QString timestamp = result.trigger_timestamp
                                  ? qtext(format_fixed(*result.trigger_timestamp, 1)) + "s"
                                  : EM_DASH;
    const QString confidence =
        result.trigger_confidence.empty() ? EM_DASH : qtext(result.trigger_confidence);
    const QString filename = qtext(fs::path(row.video_path).filename().string());
    // Not a number: a saved report whose clip times were not kept.
    const QString elapsed = std::isnan(result.elapsed_seconds)
                                ? EM_DASH
                                : qtext(format_fixed(result.elapsed_seconds, 1)) + "s";
    auto* item = new QTreeWidgetItem({filename, classification, timestamp, confidence,
                                      QString::number(row.frames_analysed), elapsed});
    // The column may be too narrow for the whole name.
    item->setToolTip(0, filename);
    const QString id = QStringLiteral("result-%1").arg(index);
    const QString parity = index % 2 == 0 ? QStringLiteral("even") : QStringLiteral("odd");
    const QString tag = class_tag(result);
    item->setData(0, Qt::UserRole, id);
    item->setData(0, Qt::UserRole + 1, QStringList{parity, tag});
    const QBrush background(QColor(color(parity == QLatin1String("even") ? "panel" : "row_alt")));
    const QBrush foreground(tag_colour(tag));
    for (int column = 0; column < 6; ++column) {
      item->setBackground(column, background);
      item->setForeground(column, foreground);
    }
    _show_row_mark(item, result);
    results->addTopLevelItem(item);
    visible_results.emplace(id, result);
  }
  _update_filter_counts();
  _clear_preview(QStringLiteral("Select a result to view evidence"));
}

void TovrinApp::_update_filter_counts() {
  int errors = 0;
  std::map<QString, int> counts = {{FILTERS[1], 0}, {FILTERS[2], 0}, {FILTERS[3], 0}};
  for (const VideoScanResult& result : all_results) {
    if (!result.row.decided()) {
      ++errors;
      continue;
    }
    auto it = counts.find(qtext(result.row.status));
    if (it != counts.end()) ++it->second;
  }
  for (const auto& [name, count] : counts) summary_vars.at(name).set(QString::number(count));
  for (const QString& name : FILTERS) {
    int count = 0;
    if (name == FILTERS[0]) {
      count = static_cast<int>(all_results.size());
    } else if (name == FILTERS[4]) {
      count = errors;
    } else {
      count = counts.at(name);
    }
    filter_labels.at(name).set(QStringLiteral("%1 (%2)").arg(name).arg(count));
  }
  filter_labels.at(UNREVIEWED_FILTER)
      .set(QStringLiteral("%1 (%2)").arg(UNREVIEWED_FILTER).arg(_unreviewed_count()));
}

void TovrinApp::_result_selected() {
  const QList<QTreeWidgetItem*> selection = results->selectedItems();
  if (selection.isEmpty()) return;
  const auto found = visible_results.find(row_id(selection.front()));
  if (found == visible_results.end()) return;
  const VideoScanResult result = found->second;
  const bool video_exists = is_existing_file(result.row.video_path);
  selected_result = result;
  open_video_button->setEnabled(video_exists);

  const QString details = result_details(result);
  const std::string& evidence = result.row.evidence_frame;
  if (!is_existing_file(evidence)) {
    _clear_preview(QStringLiteral("No evidence image available for this result"));
    preview_label->show_placeholder(ui_images.at(QStringLiteral("watermark")),
                                    preview_label->text(), details);
    selected_result = result;
    open_video_button->setEnabled(video_exists);
    return;
  }
  try {
    const QImage shown = shrink_to_fit(read_rgb_image(qtext(evidence)), 480, 360);
    preview_photo = QPixmap::fromImage(shown);
    preview_label->show_image(*preview_photo, details, result.row.is_error());
    open_evidence_button->setEnabled(true);
  } catch (const Error& error) {
    _clear_preview(QStringLiteral("Evidence preview unavailable\n") + qtext(error.what()));
    preview_label->show_placeholder(ui_images.at(QStringLiteral("watermark")),
                                    preview_label->text(), details);
    selected_result = result;
    open_video_button->setEnabled(video_exists);
  }
}

QString result_details(const VideoScanResult& result) {
  const ClipReportRow& row = result.row;
  if (!row.decided()) return QStringLiteral("Error: ") + qtext(row.error);
  QStringList lines;
  if (!row.description.empty()) lines << qtext(row.description);
  if (!row.rationale.empty()) lines << qtext(row.rationale);
  // Decided before its sampling stopped: the decision, and why it rests on fewer frames.
  if (row.is_error()) lines << qtext(row.error);
  return lines.join(QLatin1Char('\n'));
}

void TovrinApp::_clear_preview(const QString& message) {
  selected_result.reset();
  preview_photo.reset();
  preview_label->show_placeholder(ui_images.at(QStringLiteral("watermark")), message);
  open_evidence_button->setEnabled(false);
  open_video_button->setEnabled(false);
}

void TovrinApp::_open_selected_path(const QString& path, const QString& label) {
  PathOpener opener = options_.path_opener;
  bool reported = false;
  if (!opener) {
    // xdg-open runs in the background and says only by its exit status that this desktop
    // has nothing to open the target with; that must not go unnoticed.
    auto queue = events;
    const std::string what = label.toStdString() + " " + path.toStdString();
    opener = desktop_path_opener(program_on_path, {}, [queue, what](int status) {
      queue->post(OpenerFinished{status == 0 ? std::string()
                                          : "Nothing could open the " + what +
                                                ": xdg-open ended with status " +
                                                std::to_string(status)});
    });
    reported = program_on_path("xdg-open");
  }
  const auto [ok, message] = open_local_path(fs::path(path.toStdString()), opener);
  if (!ok) {
    _append_log(QStringLiteral("Could not open %1: %2").arg(label, qtext(message)));
    _show_error(QStringLiteral("Tovrin"),
                QStringLiteral("Could not open %1.\n%2").arg(label, qtext(message)));
  } else if (reported) {
    ++opens_under_way;
  }
}

void TovrinApp::_open_evidence() {
  if (selected_result && !selected_result->row.evidence_frame.empty()) {
    _open_selected_path(qtext(selected_result->row.evidence_frame), QStringLiteral("evidence"));
  }
}

void TovrinApp::_open_video() {
  if (selected_result) {
    _open_selected_path(qtext(selected_result->row.video_path), QStringLiteral("video"));
  }
}

void TovrinApp::_open_results() {
  // The folder whose results are on display: a loaded one, else the scan's output folder.
  const QString folder = loaded_results_folder
                             ? qtext(loaded_results_folder->string())
                             : qtext(strip_unicode_space(output_var.get().toStdString()));
  _open_selected_path(folder, QStringLiteral("results folder"));
}

}  // namespace tovrin
