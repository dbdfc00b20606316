#pragma once
// A scanned results folder of the scripted clips (every class, an error row), in a folder of
// its own, for the review features to work on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/run_process.h"
#include "results/results_script.h"
#include "support/temp_folder.h"
#include "tovrin/report/report_reader.h"
#include "tovrin/review/review_marks.h"

namespace tovrin::testing {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A relative link of the page back to the file name it stands for.
inline std::string percent_decoded(const std::string& link) {
  std::string out;
  for (std::size_t i = 0; i < link.size(); ++i) {
    if (link[i] == '%' && i + 2 < link.size()) {
      out += static_cast<char>(std::stoi(link.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += link[i];
    }
  }
  return out;
}

class ScannedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    write_clip_folder(input());
    scan_with_script(results_config(input(), results()));
  }
  std::filesystem::path input() const { return temp_.path() / "input"; }
  std::filesystem::path results() const { return temp_.path() / "results"; }
  std::vector<ClipReportRow> rows() const { return read_report_csv(results() / "report.csv"); }
  const ClipReportRow& row_named(const std::vector<ClipReportRow>& rows,
                                 const std::string& name) const {
    for (const ClipReportRow& row : rows) {
      if (review_clip_key(row) == name) return row;
    }
    throw std::runtime_error("no row " + name);
  }

  TempFolder temp_{"review"};
};

}  // namespace tovrin::testing
