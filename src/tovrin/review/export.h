#pragma once
// Hands a few clips of a results folder on as a folder of their own: the evidence frames,
// the clip copies (or the originals where the results hold no copy), a report.csv of just
// those rows (the same header, each row byte for byte as in the results' report), their
// review marks and a contact sheet for them. The window exports the rows it has selected;
// tovrin-scan export selects them by class, review state or name.

#include <filesystem>
#include <string>
#include <vector>

#include "tovrin/report/reporting.h"
#include "tovrin/review/review_marks.h"

namespace tovrin {

// Which rows to take; every criterion given must hold (an empty list allows any).
struct RowSelection {
  std::vector<std::string> statuses;  // class texts
  bool unreviewed_only = false;
  std::vector<std::string> clips;  // clip file names as the report shows them
};

// The rows of `rows` the selection takes, in report order. An unknown class text or a clip
// name that no row has throws ValueError.
std::vector<ClipReportRow> select_rows(const std::vector<ClipReportRow>& rows,
                                       const ReviewMarks& marks, const RowSelection& selection);

struct ExportSummary {
  int clips = 0;
  int evidence_frames = 0;
  int clip_copies = 0;
  int originals = 0;  // clips taken from the input folder: no copy in the results
};

// Exports `selected` (rows of the results folder's report) into `destination`, which must
// not exist yet or be an empty folder, and must not lie inside the results folder. The
// export is put together in a hidden sibling folder of `destination` and renamed into place
// in one step, so a failure leaves nothing behind. Refusals and failures throw one-line
// errors: ValueError (a destination that is not empty or is inside the results, no rows, a
// file that is missing) or the OSError kind.
ExportSummary export_results(const std::filesystem::path& results_folder,
                             const std::filesystem::path& destination,
                             const std::vector<ClipReportRow>& selected);

}  // namespace tovrin
