#pragma once
// The filters of the result table, and how many results each would show.

#include <QString>
#include <map>
#include <vector>

#include "tovrin/desktop/gui_support.h"

namespace tovrin {

// In the order of their buttons; the first shows every result.
inline const std::vector<QString> RESULT_FILTERS = [] {
  std::vector<QString> names;
  for (const std::string_view name : FILTER_CHOICES) {
    names.push_back(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  }
  return names;
}();
// The filter after them that shows the clips not marked reviewed yet.
inline const QString UNREVIEWED_FILTER = QStringLiteral("Unreviewed");

// Results under each filter (and under UNREVIEWED_FILTER), by its name.
using ResultCounts = std::map<QString, int>;

}  // namespace tovrin
