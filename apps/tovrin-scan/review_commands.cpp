#include "review_commands.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "terminal_text.h"
#include "tovrin/report/report_reader.h"
#include "tovrin/report/reporting.h"
#include "tovrin/review/contact_sheet.h"
#include "tovrin/review/export.h"
#include "tovrin/review/review_marks.h"
#include "util/errors.h"
#include "util/path_text.h"

namespace tovrin::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReportUsage =
    "Usage: tovrin-scan report RESULTS_FOLDER\n\n"
    "Writes report.html into a results folder: a contact sheet of every clip with its\n"
    "evidence frame, class, trigger time, frames, description, rationale and review mark,\n"
    "filterable by class and review state. The page needs nothing but the folder.\n";

constexpr const char* kExportUsage =
    "Usage: tovrin-scan export RESULTS_FOLDER DEST [--status TEXT]... [--unreviewed]\n"
    "                          [--clip NAME]...\n\n"
    "Copies the chosen clips into DEST (a new or empty folder outside the results): their\n"
    "evidence frames, clip copies (the originals where the results hold no copy), a\n"
    "report.csv of just their rows, their review marks and a report.html for them.\n"
    "  --status TEXT   clips of this class (\"Person Detected\", \"Needs Review\",\n"
    "                  \"No Person Detected\"); may be given more than once\n"
    "  --unreviewed    only clips not marked reviewed\n"
    "  --clip NAME     the clip of this file name; may be given more than once\n"
    "Without any of them every clip is exported.\n";

int fail(const char* command, const std::string& message, int code) {
  std::fprintf(stderr, "tovrin-scan %s: %s\n", command, terminal_text(message).c_str());
  return code;
}

int run_report(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(kReportUsage, stdout);
      return 0;
    }
    if (arg.rfind("--", 0) == 0) return fail("report", "unknown option " + arg + " (see --help)", 2);
    positional.push_back(arg);
  }
  if (positional.size() != 1) return fail("report", "expected one RESULTS_FOLDER", 2);
  const fs::path folder = positional[0];
  try {
    const std::size_t clips = write_contact_sheet(folder);
    std::printf("Wrote %s (%zu clip(s)).\n",
                terminal_text(path_text(folder / CONTACT_SHEET_FILE_NAME)).c_str(), clips);
    return 0;
  } catch (const std::exception& e) {
    return fail("report", describe_error(e), 1);
  }
}

int run_export(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  RowSelection selection;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kExportUsage, stdout);
      return 0;
    }
    const auto value = [&](const std::string& option) -> const std::string* {
      if (arg == option) return i + 1 < args.size() ? &args[++i] : nullptr;
      return nullptr;
    };
    if (arg == "--status" || arg == "--clip") {
      const std::string* v = value(arg);
      if (v == nullptr) return fail("export", arg + " needs a value", 2);
      (arg == "--status" ? selection.statuses : selection.clips).push_back(*v);
    } else if (arg.rfind("--status=", 0) == 0) {
      selection.statuses.push_back(arg.substr(9));
    } else if (arg.rfind("--clip=", 0) == 0) {
      selection.clips.push_back(arg.substr(7));
    } else if (arg == "--unreviewed") {
      selection.unreviewed_only = true;
    } else if (arg.rfind("--", 0) == 0) {
      return fail("export", "unknown option " + arg + " (see --help)", 2);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return fail("export", "expected RESULTS_FOLDER and DEST", 2);
  const fs::path folder = positional[0];
  const fs::path destination = positional[1];
  try {
    const std::vector<ClipReportRow> rows = read_report_csv(folder / REPORT_FILE_NAME);
    const ReviewMarks marks = ReviewMarks::load(folder);
    const std::vector<ClipReportRow> chosen = select_rows(rows, marks, selection);
    if (chosen.empty()) return fail("export", "no clip of the report matches the selection", 1);
    const ExportSummary summary = export_results(folder, destination, chosen);
    std::printf("Exported %d clip(s) into %s: %d evidence frame(s), %d clip copy(ies), %d "
                "original(s).\n",
                summary.clips, terminal_text(positional[1]).c_str(), summary.evidence_frames,
                summary.clip_copies, summary.originals);
    return 0;
  } catch (const std::exception& e) {
    return fail("export", describe_error(e), 1);
  }
}

}  // namespace

bool is_review_command(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "report" || args[0] == "export");
}

int run_review_command(const std::vector<std::string>& args) {
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  return args[0] == "report" ? run_report(rest) : run_export(rest);
}

}  // namespace tovrin::cli
