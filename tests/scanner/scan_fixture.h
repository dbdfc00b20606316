/*
 * Gives a scan test a scratch root with input and output folders, stamped clips to scan and a
 * reader for the report. A test adds clips, hands config() and a handler to scan_folder, then
 * looks at the recorded events, the shared model log and report_records(). SetUp creates the input
 * folder and leaves the output folder to the scan, so a test can also assert that nothing was
 * written. The reader takes just the layout the report uses and throws otherwise, which makes a
 * damaged report fail the test that reads it.
 */
#pragma once
// Shared pieces of the scan tests: a scratch folder with stamped clips, an event recorder
// and a strict reader for "report.csv".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_model.h"
#include "support/temp_folder.h"
#include "tovrin/scan/scanner.h"

namespace tovrin::testing {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records of a CSV text as the report writes it; throws on anything else (a record without
// its CR LF, an unterminated quote, a stray quote), so a half-written report fails here.
inline std::vector<std::vector<std::string>> parse_report(const std::string& text) {
  // `field` and `record` carry over between turns of the loop: a comma closes a field, CR LF
  // closes a record. For example, `a,"b ""c"""` reads as the fields `a` and `b "c"`.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      if (!field.empty()) throw std::runtime_error("quote inside a bare field");
      ++i;
      for (;;) {
        if (i >= text.size()) throw std::runtime_error("unterminated quoted field");
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // After a closing quote a separator must follow. The separator is left for the next turn,
      // which stores the field.
      if (i < text.size() && text[i] != ',' && text[i] != '\r') {
        throw std::runtime_error("text after a quoted field");
      }
      continue;
    }
    if (text[i] == ',') {
      record.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      field.clear();
      ++i;
    } else if (text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') throw std::runtime_error("bare CR");
      record.push_back(std::move(field));
      field.clear();
      // Holds for the header as well as for the rows.
      if (record.size() != 12) throw std::runtime_error("record without 12 fields");
      records.push_back(std::move(record));
      record.clear();
      i += 2;
    } else if (text[i] == '\n') {
      throw std::runtime_error("bare LF outside quotes");
    } else {
      field += text[i++];
    }
  }
  if (!record.empty() || !field.empty()) throw std::runtime_error("last record has no CR LF");
  if (records.empty() || records[0][0] != "video_path") throw std::runtime_error("no header");
  // The header stays in as record 0, so a report with n rows gives n + 1 records.
  return records;
}

class ScanFolder : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(input()); }

  fs::path input() const { return root_ / "input"; }
  fs::path output() const { return root_ / "output"; }

  // A 4 s clip at 10 fps (40 frames); with the "uniform" plan of 4 frames the scan looks at
  // 0.0, 1.2667, 2.5333 and 3.8 s.
  fs::path add_clip(const std::string& name, int clip_id, int frames = 40) {
    const fs::path path = input() / name;
    write_stamped_clip(path, clip_id, frames);
    return path;
  }

  ScanConfig config(int max_frames = 4) const {
    return ScanConfig{.input_folder = input(),
                      .output_folder = output(),
                      .device = "cpu",
                      .preset = "balanced",
                      .sampling_strategy = "uniform",
                      .max_frames = max_frames,
                      .max_frame_size = 896,
                      .motion_interval_seconds = 0.5,
                      .samples_per_second = 1.0,
                      .model_name = "test/fake-model"};
  }

  // Events pile up over several scans in one test; clear them between cases.
  std::vector<ScanEvent> events;
  EventHandler recorder() {
    // The handler keeps `this`, so it must not outlive the fixture.
    return [this](const ScanEvent& event) { events.push_back(event); };
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const ScanEvent& event : events) out.push_back(event.kind);
    return out;
  }
  std::vector<std::vector<std::string>> report_records() const {
    return parse_report(read_bytes(output() / "report.csv"));
  }

  // The test and the fake model factory share this log, so its counts can be read after the model
  // is gone.
  std::shared_ptr<FakeModelLog> log = std::make_shared<FakeModelLog>();

 private:
  // Must stay above root_, which is initialised from it: members are built in order of
  // declaration.
  TempFolder temp_{"scan"};
  fs::path root_ = temp_.path();
};

}  // namespace tovrin::testing
