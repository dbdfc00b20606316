#pragma once
// The filters of the result table, and how many results each would show.

#include <QString>
#include <map>
#include <vector>

namespace tovrin {

// In the order of their buttons; the first shows every result.
inline const std::vector<QString> RESULT_FILTERS = {
    QStringLiteral("All"), QStringLiteral("Person Detected"), QStringLiteral("Needs Review"),
    QStringLiteral("No Person Detected"), QStringLiteral("Errors")};
// The filter after them that shows the clips not marked reviewed yet.
inline const QString UNREVIEWED_FILTER = QStringLiteral("Unreviewed");

// Results under each filter (and under UNREVIEWED_FILTER), by its name.
using ResultCounts = std::map<QString, int>;

}  // namespace tovrin
