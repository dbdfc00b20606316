#pragma once
// The evidence area: a picture above a message and, for a selected result, its details.
// The picture is always fitted into the space the pane has (never cropped), so a person
// near the edge of an evidence frame stays in view however small the window is.

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QString>

namespace tovrin {

// A label that shows its picture shrunk to fit its own size, keeping the aspect ratio; a
// picture that fits is shown as it is. It asks the layout for no room of its own.
class FittedImage : public QLabel {
  Q_OBJECT
 public:
  explicit FittedImage(QWidget* parent = nullptr);
  void set_source(const QPixmap& picture);
  const QPixmap& source() const { return source_; }
  // What is on screen now.
  QPixmap shown() const { return pixmap(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refit();
  QPixmap source_;
};

class PreviewPane : public QFrame {
  Q_OBJECT
 public:
  explicit PreviewPane(QWidget* parent = nullptr);
  // Without a picture of the clip the details are shown whole, wrapped.
  void show_placeholder(const QPixmap& watermark, const QString& message,
                        const QString& details = {});
  // `whole`: the details wrapped in full (an error's reason) rather than one line each.
  void show_image(const QPixmap& image, const QString& details = {}, bool whole = false);
  QString text() const;
  QString details() const;
  // The picture held now (the watermark or the evidence frame), before fitting.
  QPixmap pixmap() const;
  // The picture as drawn, fitted to the pane.
  QPixmap shown_pixmap() const;
  bool showing_text() const;
  bool showing_image() const { return showing_image_; }

 signals:
  // A click on the evidence frame, or Enter while the pane has the focus.
  void activated();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void set_details(const QString& details, bool whole);
  // Beside a picture each line of the details takes one line of the pane, cut with "…"
  // where it is too long (the whole text is the tooltip), so the picture keeps the rest of
  // the pane. Shown whole, they wrap (paths at their separators) and take the height they
  // need, up to what the pane has.
  void fit_details();
  QString details_text_;
  bool details_whole_ = false;
  FittedImage* image_ = nullptr;
  QLabel* text_ = nullptr;
  QLabel* details_ = nullptr;
  bool showing_image_ = false;
};

}  // namespace tovrin
