// A report.csv may come from anywhere (an edited copy, another program, a damaged disk):
// reading any bytes either fails with ValueError or gives rows that the writer turns into
// text that reads back to the same rows, byte for byte the second time round.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovrin/report/report_reader.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<tovrin::ClipReportRow> rows;
  try {
    rows = tovrin::parse_report_csv(text, "report.csv");
  } catch (const tovrin::ValueError&) {
    return 0;
  }
  const std::string written = tovrin::report_csv_text(rows);
  const std::vector<tovrin::ClipReportRow> again = tovrin::parse_report_csv(written, "again");
  if (tovrin::report_csv_text(again) != written) std::abort();
  return 0;
}
