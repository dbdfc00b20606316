/*
 * Spreads one total of pixels over the registered gaps and margins. Registering stores what a part
 * can give and a callback that sets its size from `normal` minus its share, so repeated calls to
 * take() replace the earlier cut and never add to it. The caller has to refresh the layout
 * afterwards, as fit_spacing() does when take() returns true.
 */
#include "gui/window_spacing.h"

#include <QLayout>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace tovrin {

namespace {

// `normal` with `pixels` taken from its top and bottom, in proportion to what each gives
// between `normal` and `compact`.
QMargins reduced(QMargins normal, QMargins compact, int pixels) {
  const int top_room = normal.top() - compact.top();
  const int room = top_room + normal.bottom() - compact.bottom();
  if (room <= 0) return normal;
  // Adding half of `room` rounds to nearest: margins 20/14 with compact 10/8 and 3 pixels give (30
  // + 8) / 16 = 2 from the top, 1 from the bottom.
  const int from_top = (pixels * top_room + room / 2) / room;
  return QMargins(normal.left(), normal.top() - from_top, normal.right(),
                  normal.bottom() - (pixels - from_top));
}

int vertical_room(QMargins normal, QMargins compact) {
  return normal.top() - compact.top() + normal.bottom() - compact.bottom();
}

}  // namespace

void GiveWaySpacing::gap(QVBoxLayout* column, int normal, int compact) {
  column->addSpacing(normal);
  // The column owns this spacer, so it must outlive the stored callback.
  QSpacerItem* spacer = column->itemAt(column->count() - 1)->spacerItem();
  parts_.push_back({normal - compact, [spacer, normal](int pixels) {
                      spacer->changeSize(0, normal - pixels, QSizePolicy::Minimum,
                                         QSizePolicy::Fixed);
                    }});
  room_ += normal - compact;
}

// Sets no margins itself: the layout must already have `normal`, since take(0) returns early at
// the start.
void GiveWaySpacing::give_way(QLayout* layout, QMargins normal, QMargins compact) {
  parts_.push_back({vertical_room(normal, compact), [layout, normal, compact](int pixels) {
                      layout->setContentsMargins(reduced(normal, compact, pixels));
                    }});
  room_ += parts_.back().room;
}

void GiveWaySpacing::give_way(QWidget* widget, QMargins normal, QMargins compact) {
  parts_.push_back({vertical_room(normal, compact), [widget, normal, compact](int pixels) {
                      widget->setContentsMargins(reduced(normal, compact, pixels));
                    }});
  room_ += parts_.back().room;
}

bool GiveWaySpacing::take(int pixels) {
  pixels = std::clamp(pixels, 0, room_);
  if (pixels == taken_) return false;
  taken_ = pixels;
  // Each gives its share rounded down; the pixels left over come from the first that still
  // have some, so that exactly `pixels` are taken.
  std::vector<int> share(parts_.size());
  int given = 0;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    share[i] = room_ > 0 ? parts_[i].room * pixels / room_ : 0;
    given += share[i];
  }
  // One pass is enough, as rounding costs each part less than a pixel: rooms 10 and 6 with 5
  // pixels give 3 and 1, then 4 and 1.
  for (std::size_t i = 0; i < parts_.size() && given < pixels; ++i) {
    if (share[i] < parts_[i].room) {
      ++share[i];
      ++given;
    }
  }
  for (std::size_t i = 0; i < parts_.size(); ++i) parts_[i].apply(share[i]);
  return true;
}

}  // namespace tovrin
