#include "gui/evidence_pane.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "gui/preview_pane.h"
#include "util/errors.h"

namespace tovrin {
namespace fs = std::filesystem;

using widgets::button;
using widgets::frame;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

bool is_existing_file(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(text), ec);
}

EvidencePane::EvidencePane(QWidget* parent, const UiImages& images)
    : QFrame(parent), images_(images) {
  setProperty("look", QStringLiteral("Panel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(0);
  layout->addWidget(widgets::section_heading(this, QStringLiteral("EVIDENCE PREVIEW")));
  QFrame* evidence = frame(this, "Evidence");
  auto* edge = new QVBoxLayout(evidence);
  edge->setContentsMargins(1, 1, 1, 1);
  preview_ = new PreviewPane(evidence);
  preview_->setObjectName(QStringLiteral("preview_label"));
  preview_->show_placeholder(images_.at(QStringLiteral("watermark")),
                             QStringLiteral("Select a result to view evidence"));
  connect(preview_, &PreviewPane::activated, this, &EvidencePane::full_size_requested);
  preview_->setToolTip(
      QStringLiteral("Click, or press E, to see the evidence frame at full size"));
  edge->addWidget(preview_);
  layout->addWidget(evidence, 1);
  layout->addSpacing(10);

  QFrame* buttons = frame(this, "Panel");
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  open_evidence_ = button(buttons, QStringLiteral("Open Evidence"), "outline", "success",
                          &images_.at(QStringLiteral("evidence")));
  open_evidence_->setObjectName(QStringLiteral("open_evidence_button"));
  open_evidence_->setEnabled(false);
  connect(open_evidence_, &QPushButton::clicked, this, [this] {
    if (shown_ && !shown_->row.evidence_frame.empty()) {
      emit open_requested(qtext(shown_->row.evidence_frame), QStringLiteral("evidence"));
    }
  });
  open_video_ = button(buttons, QStringLiteral("Open Video"), "outline", "secondary",
                       &images_.at(QStringLiteral("video")));
  open_video_->setObjectName(QStringLiteral("open_video_button"));
  open_video_->setEnabled(false);
  connect(open_video_, &QPushButton::clicked, this, [this] {
    if (shown_) emit open_requested(qtext(shown_->row.video_path), QStringLiteral("video"));
  });
  row->addWidget(open_evidence_, 1);
  row->addWidget(open_video_, 1);
  layout->addWidget(buttons);
}

void EvidencePane::clear(const QString& message) {
  shown_.reset();
  preview_->show_placeholder(images_.at(QStringLiteral("watermark")), message);
  open_evidence_->setEnabled(false);
  open_video_->setEnabled(false);
}

void EvidencePane::show_result(const VideoScanResult& result) {
  const bool video_exists = is_existing_file(result.row.video_path);
  const QString details = result_details(result);
  const std::string& evidence = result.row.evidence_frame;
  // Without a picture the placeholder says why, with the details below it.
  const auto without_picture = [&](const QString& message) {
    clear(message);
    preview_->show_placeholder(images_.at(QStringLiteral("watermark")), message, details);
    shown_ = result;
    open_video_->setEnabled(video_exists);
  };
  if (!is_existing_file(evidence)) {
    without_picture(QStringLiteral("No evidence image available for this result"));
    return;
  }
  try {
    const QImage picture = shrink_to_fit(read_rgb_image(qtext(evidence)), 480, 360);
    shown_ = result;
    open_video_->setEnabled(video_exists);
    preview_->show_image(QPixmap::fromImage(picture), details, result.row.is_error());
    open_evidence_->setEnabled(true);
  } catch (const Error& error) {
    without_picture(QStringLiteral("Evidence preview unavailable\n") + qtext(error.what()));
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

}  // namespace tovrin
