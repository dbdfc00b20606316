#pragma once
// Vertical gaps and margins of the main window that give way, pixel by pixel, when the window
// is too short for them and the table's rows, so that no control is squeezed below its size
// and more height never shows fewer rows. Every pane registers the margins it can give.

#include <QMargins>
#include <functional>
#include <vector>

class QLayout;
class QVBoxLayout;
class QWidget;

namespace tovrin {

class GiveWaySpacing {
 public:
  // Adds a gap of `normal` pixels to the column that shrinks to `compact` at the tightest.
  void gap(QVBoxLayout* column, int normal, int compact);
  void give_way(QLayout* layout, QMargins normal, QMargins compact);
  void give_way(QWidget* widget, QMargins normal, QMargins compact);

  // Pixels all of them can give together, and those given now.
  int room() const { return room_; }
  int taken() const { return taken_; }
  // Takes `pixels` (0 to room()) out of the gaps and margins, shared in proportion to what
  // each can give. Returns whether anything changed.
  bool take(int pixels);

 private:
  struct Part {
    int room;  // pixels it can give
    std::function<void(int pixels)> apply;
  };
  std::vector<Part> parts_;
  int room_ = 0;
  int taken_ = 0;
};

}  // namespace tovrin
