#pragma once
// Reads a results folder's "report.csv" back into rows: the window's "Open Results...", a
// resumed scan and the merge of shard results all start from what an earlier scan wrote.

#include <filesystem>
#include <string_view>
#include <vector>

#include "tovrin/report/reporting.h"

namespace tovrin {

// The rows of a report exactly as write_report_csv wrote them: every field reads back to
// the value that was written (doubles bit for bit). Accepts only that format: the twelve
// column header, records ending in CR LF, fields quoted only as the writer quotes them, a
// known status text, numbers where the columns hold numbers. Anything else throws
// ValueError "{file}, line {n}: {reason}", n counting physical lines from 1. A file that
// cannot be read throws the OSError kind with the platform's text.
std::vector<ClipReportRow> read_report_csv(const std::filesystem::path& path);

// The same over text already in memory; `source` names it in messages.
std::vector<ClipReportRow> parse_report_csv(std::string_view text, std::string_view source);

}  // namespace tovrin
