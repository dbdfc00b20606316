// What the operator sees and controls of a download: progress lines, cancelling and
// resuming, the free-space check, the transport rules, and a cache that must not be
// written when it already holds the model.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mock_hub.h"
#include "support/env_guard.h"
#include "support/temp_folder.h"
#include "tovrin/model/model_download.h"
#include "tovrin/scan/scanner.h"
#include "util/cancelled.h"
#include "util/errors.h"
#include "vlm/hub/download.h"

namespace tovrin::vlm::hub {
namespace {
namespace fs = std::filesystem;
using tovrin::testing::EnvGuard;
using test::MockHub;
using Clock = std::chrono::steady_clock;

constexpr const char* kModel = "org/model";
constexpr const char* kCommit = "89abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kMarker = "hf_CONTROL_MARKER_93b1";

auto shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string pattern(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 2654435761u) >> 11);
  }
  return content;
}

class DownloadControl : public ::testing::Test {
 protected:
  void SetUp() override {
    weights_ = shared(pattern(3u << 20));
    hub_.required_token = kMarker;
    hub_.add_model(kModel, kCommit,
                   {{"config.json", shared("{}"), false, {}},
                    {"tokenizer.json", shared("{}"), false, {}},
                    {"model.safetensors", weights_, true, {}}});
    // The core's download reads the same settings as the hub's own tools.
    env_.set("HF_HUB_CACHE", (root_ / "hub").string());
    env_.set("HF_ENDPOINT", hub_.endpoint());
    env_.set("HF_TOKEN", std::string(kMarker));
    env_.set("HF_HUB_OFFLINE", std::nullopt);
  }
  fs::path folder() const { return root_ / "hub" / "models--org--model"; }
  fs::path partial() const {
    return folder() / "blobs" / (test::hex_digest(EVP_sha256(), "", *weights_) + ".incomplete");
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> seen;
    for (const auto& request : hub_.requests()) {
      if (const auto it = request.headers.find("range"); it != request.headers.end()) {
        seen.push_back(it->second);
      }
    }
    return seen;
  }

  tovrin::testing::TempFolder temp_{"download-control"};
  const fs::path root_ = temp_.path();
  std::shared_ptr<const std::string> weights_;
  MockHub hub_;
  EnvGuard env_;
};

TEST_F(DownloadControl, ThrottledDownloadReportsRisingProgressLines) {
  hub_.bytes_per_second = 2u << 20;  // ~1.5 s for the weights
  std::vector<std::string> lines;
  ModelLoadHooks hooks;
  hooks.progress = [&](const ModelDownloadProgress& progress) { lines.push_back(progress.line); };
  const fs::path snapshot = download_model_files(kModel, hooks);
  EXPECT_EQ(snapshot, folder() / "snapshots" / kCommit);

  ASSERT_GE(lines.size(), 4u);
  double last = -1;
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind("Downloading model files: ", 0), 0u) << line;
    const double done = std::stod(line.substr(25));
    EXPECT_GE(done, last) << line;
    last = done;
  }
  EXPECT_NE(lines.front().find("of 3 MB"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("3 of 3 MB"), std::string::npos) << lines.back();
  // Once the rate is known, the line says how long is left.
  bool timed = false;
  for (const auto& line : lines) timed |= line.find(" MB/s, ") != std::string::npos;
  EXPECT_TRUE(timed);
}

TEST_F(DownloadControl, CancelStopsAStalledTransferWithinASecondAndTheRerunResumes) {
  std::atomic<bool> cancel{false};
  Clock::time_point cancelled_at;
  hub_.pause_once["model.safetensors"] = 1u << 20;
  hub_.on_pause = [&] {
    // Nothing more arrives for a while: only the cancel check can end the transfer. The
    // first MiB reaches the client before the operator cancels.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancelled_at = Clock::now();
    cancel = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  ModelLoadHooks hooks;
  hooks.cancelled = [&] { return cancel.load(); };
  EXPECT_THROW(download_model_files(kModel, hooks), CancelledError);
  const double seconds = std::chrono::duration<double>(Clock::now() - cancelled_at).count();
  EXPECT_LT(seconds, 1.0);
  std::printf("stopped %.3f s after the cancel\n", seconds);

  ASSERT_TRUE(fs::exists(partial()));
  const auto kept = fs::file_size(partial());
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 1u << 20);
  EXPECT_FALSE(fs::exists(folder() / "snapshots" / kCommit / "model.safetensors"));

  download_model_files(kModel);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
  std::ifstream in(folder() / "snapshots" / kCommit / "model.safetensors", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == *weights_);
}

TEST_F(DownloadControl, NotEnoughFreeSpaceRefusesBeforeWritingAnything) {
  // The listing claims more than any test machine has free; the file system's own figure
  // is what the check uses.
  hub_.listed_size["model.safetensors"] = 1ull << 60;
  try {
    download_model_files(kModel);
    FAIL();
  } catch (const ModelLoadError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("Not enough free space in " + (root_ / "hub").string() + ": ", 0), 0u)
        << message;
    EXPECT_NE(message.find(" GB needed, "), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(" free")) << message;
  }
  EXPECT_FALSE(fs::exists(root_ / "hub")) << "nothing may be written before the check";

  // The same through the option, with a partial file already there: only the rest counts.
  hub_.listed_size.clear();
  HubOptions options;
  options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1000); };
  try {
    ensure_model_files(kModel, options);
    FAIL();
  } catch (const ModelLoadError& error) {
    EXPECT_EQ(std::string(error.what()), "Not enough free space in " + (root_ / "hub").string() +
                                             ": 3 MB needed, 1 kB free");
  }
  fs::create_directories(partial().parent_path());
  std::ofstream(partial(), std::ios::binary) << weights_->substr(0, weights_->size() - 900);
  EXPECT_EQ(plan_model_download(kModel).bytes_to_fetch(), 900u + 2 * 2);
  EXPECT_NO_THROW(ensure_model_files(kModel, options));
}

TEST_F(DownloadControl, PlainHttpRedirectsAndEndpointsAreRefused) {
  hub_.storage_base = "http://files.example.net";
  try {
    download_model_files(kModel);
    FAIL();
  } catch (const ModelLoadError& error) {
    EXPECT_NE(std::string(error.what()).find("plain http to files.example.net"),
              std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(folder() / "snapshots" / kCommit / "model.safetensors"));

  env_.set("HF_ENDPOINT", std::string("http://hub.example.net"));
  try {
    download_model_files(kModel);
    FAIL();
  } catch (const ModelLoadError& error) {
    EXPECT_NE(std::string(error.what()).find("the model-hub endpoint http://hub.example.net uses "
                                             "plain http to hub.example.net"),
              std::string::npos)
        << error.what();
  }
}

// Scans with a factory that loads the way the real adapter does.
class ScanDownload : public DownloadControl {
 protected:
  struct Model final : VisionModel {
    DeviceInfo info{.device = "cpu", .device_name = "CPU"};
    const DeviceInfo& device_info() const override { return info; }
    InferenceResult analyse_frame(const cv::Mat&) override { return {}; }
    void close() override {}
  };
  ScanConfig config() {
    fs::create_directories(root_ / "clips");
    std::ofstream(root_ / "clips" / "a.mp4") << "not read before the model loads";
    return ScanConfig{.input_folder = root_ / "clips", .output_folder = root_ / "results"};
  }
  static std::unique_ptr<VisionModel> load(const std::string& name, const std::string&,
                                           const std::string&) {
    download_model_files(name, current_model_load_hooks());
    return std::make_unique<Model>();
  }
};

TEST_F(ScanDownload, CancelDuringTheDownloadEndsTheScanAsCancelled) {
  hub_.bytes_per_second = 1u << 20;
  CancelFlag cancel;
  std::vector<ScanEvent> events;
  ScanConfig scan = config();
  scan.model_name = kModel;
  const ScanSummary summary = scan_folder(
      scan,
      [&](const ScanEvent& event) {
        events.push_back(event);
        if (event.message.starts_with("Downloading model files: ") && events.size() > 4) {
          cancel.set();
        }
      },
      &cancel, &ScanDownload::load);
  EXPECT_TRUE(summary.cancelled);
  EXPECT_TRUE(summary.rows.empty());
  EXPECT_EQ(summary.device, "unknown");
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[1].message, "Loading Gemma model");
  EXPECT_EQ(events[2].kind, "operation");
  EXPECT_EQ(events[2].filename, "");
  EXPECT_EQ(events.back().kind, "cancelled");
  EXPECT_EQ(events.back().progress, 0.0);
  EXPECT_TRUE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(root_ / "results" / "report.csv"));
}

// Every change below a folder tree, seen through inotify (which also sees what root does,
// where permission bits would not stop a write).
class WriteWatch {
 public:
  explicit WriteWatch(const fs::path& tree) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const auto mask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_TO |
                      IN_MOVED_FROM | IN_ATTRIB;
    ::inotify_add_watch(fd_, tree.c_str(), mask);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (entry.is_directory() && !entry.is_symlink()) {
        ::inotify_add_watch(fd_, entry.path().c_str(), mask);
      }
    }
  }
  ~WriteWatch() { ::close(fd_); }
  int events() const {
    alignas(inotify_event) char buffer[8192];
    int count = 0;
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        ++count;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

TEST_F(DownloadControl, ACompleteSnapshotIsUsedWithoutWritingToTheCache) {
  download_model_files(kModel);
  const std::size_t requests = hub_.requests().size();
  const WriteWatch watch(root_ / "hub");
  env_.set("HF_ENDPOINT", std::string("http://127.0.0.1:1"));  // the network is not needed
  EXPECT_EQ(download_model_files(kModel), folder() / "snapshots" / kCommit);
  EXPECT_EQ(model_download_bytes(kModel), 0u);
  EXPECT_EQ(ensure_model_files(kModel), folder() / "snapshots" / kCommit);
  EXPECT_EQ(watch.events(), 0);
  EXPECT_EQ(hub_.requests().size(), requests);
  std::ofstream(folder() / "snapshots" / "probe") << "x";  // the watch does see writes
  EXPECT_GT(watch.events(), 0);
}

}  // namespace
}  // namespace tovrin::vlm::hub
