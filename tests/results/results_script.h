#pragma once
// A folder of stamped clips whose fake answers give every kind of row: each class, an error
// row, and two clips whose evidence names collide. Free of GoogleTest, for the child process
// of the resume test too.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model.h"
#include "tovrin/scan/scanner.h"

namespace tovrin::testing {

namespace fs = std::filesystem;

// Clip names and ids; cam.avi and cam.mp4 both trigger at 0.0 s, so one scan names their
// evidence cam_0.0s.jpg and cam_0.0s_2.jpg.
struct ClipSpec {
  const char* name;
  int id;
};
inline const std::vector<ClipSpec>& clip_specs() {
  static const std::vector<ClipSpec> specs = {
      {"alley.avi", 0}, {"Back door.avi", 1}, {"cam.avi", 4},  {"cam.mp4", 5},
      {"drive.mkv", 2}, {"gate.avi", 3},      {"yard 2.avi", 6}, {"Zoo.mov", 7},
  };
  return specs;
}

// By clip id: 0 and 7 nobody; 1 a person from frame 12 on; 2 uncertain; 3 a failing model
// call (an error row); 4 and 5 a person at once; 6 a person seen with low confidence.
inline FakeAnswer scripted_answer(const FakeCall& call) {
  switch (call.clip_id) {
    case 1:
      return call.frame_index >= 12 ? FakeAnswer::observation("present", "high", "A person, \"tall\".")
                                    : FakeAnswer::observation("absent", "medium");
    case 2:
      return FakeAnswer::observation("uncertain", "low", "Hard to say.");
    case 3:
      return FakeAnswer::failure("The model failed on this clip.");
    case 4:
    case 5:
      return FakeAnswer::observation("present", "high", "Someone at the camera.");
    case 6:
      return FakeAnswer::observation("present", "low", "Maybe a person.");
    default:
      return FakeAnswer::observation("absent", "high");
  }
}

// The script, slowed down by `delay_ms` per frame (so that a kill lands mid-scan).
inline FakeScript scripted_model(int delay_ms = 0) {
  return [delay_ms](const FakeCall& call) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return scripted_answer(call);
  };
}

inline void write_clip_folder(const fs::path& folder) {
  fs::create_directories(folder);
  for (const ClipSpec& spec : clip_specs()) write_stamped_clip(folder / spec.name, spec.id, 30);
}

inline ScanConfig results_config(const fs::path& input, const fs::path& output) {
  return ScanConfig{.input_folder = input,
                    .output_folder = output,
                    .device = "cpu",
                    .preset = "balanced",
                    .sampling_strategy = "uniform",
                    .max_frames = 4,
                    .model_name = "test/fake-model"};
}

inline ScanSummary scan_with_script(const ScanConfig& config,
                                    std::shared_ptr<FakeModelLog> log = nullptr,
                                    const EventHandler& on_event = {}) {
  if (!log) log = std::make_shared<FakeModelLog>();
  return scan_folder(config, on_event, nullptr, fake_model_factory(scripted_model(), log));
}

}  // namespace tovrin::testing
