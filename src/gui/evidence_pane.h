#pragma once
// "EVIDENCE PREVIEW": the selected result's evidence frame (or a placeholder) with its
// details, and the buttons that open the frame and the clip in the desktop's applications.

#include <QFrame>
#include <QImage>
#include <QString>
#include <optional>

#include "gui/widgets.h"
#include "tovrin/scan/scanner.h"

class QPushButton;

namespace tovrin {

class PreviewPane;

class EvidencePane : public QFrame {
  Q_OBJECT
 public:
  EvidencePane(QWidget* parent, const UiImages& images);

  // The result whose evidence is on display; none for the placeholder.
  const std::optional<VideoScanResult>& shown_result() const { return shown_; }

 public slots:
  void show_result(const VideoScanResult& result);
  // The watermark with `message`, and no result.
  void clear(const QString& message);

 signals:
  // "Open Evidence" or "Open Video": `what` names the file in messages ("evidence", "video").
  void open_requested(const QString& path, const QString& what);
  // A click on the evidence frame, or Enter while the preview has the focus.
  void full_size_requested();

 private:
  const UiImages& images_;
  PreviewPane* preview_ = nullptr;
  QPushButton* open_evidence_ = nullptr;
  QPushButton* open_video_ = nullptr;
  std::optional<VideoScanResult> shown_;
};

// The selected result's text for the preview area: description and rationale of a decided
// clip, the error of a failed one.
QString result_details(const VideoScanResult& result);

// Shrinks an RGB image with Lanczos resampling so that it fits within the box, keeping its
// aspect ratio (sides cut toward zero); an image that already fits is returned unchanged.
QImage shrink_to_fit(const QImage& image, int max_width, int max_height);

// Reads an image file as RGB, closing the file before returning. Throws ValueError with the
// image library's message when it cannot be read.
QImage read_rgb_image(const QString& path);

// Whether the text names an existing regular file.
bool is_existing_file(const std::string& text);

}  // namespace tovrin
