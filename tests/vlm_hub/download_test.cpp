#include "vlm/hub/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mock_hub.h"
#include "support/temp_folder.h"
#include "tovrin/diagnostics/readiness.h"
#include "util/errors.h"
#include "vlm/hub/cache.h"
#include "vlm/weights/safetensors.h"

namespace tovrin::vlm::hub {
namespace {
namespace fs = std::filesystem;
using test::MockHub;

constexpr const char* kModel = "google/gemma-3-4b-it";
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kMarker = "hf_TOKEN_MARKER_5a7c";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

auto shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Several MiB: more than the download gathers in memory before writing.
std::string large_content() {
  std::string content(6u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  return content;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path b = fs::path(TOVRIN_TEST_DATA_DIR) / "model_ref" / "b";
    files_ = {
        {"config.json", shared(read_file(b / "config.json")), false, {}},
        {"tokenizer.json", shared(R"({"model":{"type":"BPE"}})"), false, {}},
        {"model.safetensors.index.json",
         shared(read_file(b / "model.safetensors.index.json")),
         false,
         {}},
        {"model-00001-of-00002.safetensors",
         shared(read_file(b / "model-00001-of-00002.safetensors")),
         true,
         {}},
        {"model-00002-of-00002.safetensors",
         shared(read_file(b / "model-00002-of-00002.safetensors")),
         true,
         {}},
        {"README.md", shared("# not needed\n"), false, {}},
        {"tokenizer.model", shared(std::string(1000, 'x')), true, {}},
    };
    hub_.required_token = kMarker;
    hub_.add_model(kModel, kCommit, files_);
    options_.cache_root = root_;
    options_.endpoint = hub_.endpoint();
    options_.offline = false;
    options_.token = [] { return std::optional<HubToken>(HubToken(kMarker)); };
  }

  fs::path model_folder_path() const { return root_ / "models--google--gemma-3-4b-it"; }
  fs::path snapshot() const { return model_folder_path() / "snapshots" / kCommit; }

  std::string error_of(const HubOptions& options) {
    try {
      ensure_model_files(kModel, options);
    } catch (const ModelLoadError& error) {
      return error.what();
    }
    return "(no error)";
  }

  // Every name and every byte below the cache.
  std::string everything_in_cache() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      all += entry.path().string() + "\n";
      if (entry.is_regular_file() && !entry.is_symlink()) all += read_file(entry.path());
    }
    return all;
  }

  void expect_complete_snapshot() {
    for (const auto& file : files_) {
      const fs::path path = snapshot() / file.name;
      if (file.name == "README.md" || file.name == "tokenizer.model") {
        EXPECT_FALSE(fs::exists(path)) << file.name << " is not a runtime file";
        continue;
      }
      ASSERT_TRUE(fs::is_symlink(path)) << file.name;
      EXPECT_EQ(fs::read_symlink(path), fs::path("../../blobs") / file.etag()) << file.name;
      EXPECT_EQ(read_file(path), *file.content) << file.name;
    }
    EXPECT_EQ(read_file(model_folder_path() / "refs" / "main"), kCommit);
    for (const auto& entry : fs::directory_iterator(model_folder_path() / "blobs")) {
      EXPECT_EQ(entry.path().extension(), "") << "left behind: " << entry.path();
    }
  }

  testing::TempFolder temp_{"download"};
  fs::path root_ = temp_.path();
  std::vector<MockHub::File> files_;
  MockHub hub_;
  HubOptions options_;
};

TEST_F(Download, FullDownloadIntoAnEmptyCache) {
  std::map<std::string, DownloadProgress> last;
  options_.progress = [&](const DownloadProgress& p) { last[p.file] = p; };
  EXPECT_EQ(ensure_model_files(kModel, options_), snapshot());
  expect_complete_snapshot();

  EXPECT_TRUE(model_files_cached(kModel, root_));
  EXPECT_EQ(find_cached_snapshot(kModel, root_), snapshot());
  const auto checkpoint = SafetensorsCheckpoint::open(snapshot());
  EXPECT_TRUE(checkpoint->contains("language_model.model.norm.weight"));

  ASSERT_EQ(last.size(), 5u);
  for (const auto& [name, p] : last) {
    EXPECT_EQ(p.file_count, 5u);
    EXPECT_EQ(p.bytes_done, p.bytes_total) << name;
    EXPECT_GT(p.bytes_total, 0u) << name;
  }

  // Hub requests carry the token; the storage host (another origin) never sees it.
  for (const auto& request : hub_.requests()) {
    const bool storage = request.target.starts_with("/storage/");
    EXPECT_EQ(request.headers.count("authorization"), storage ? 0u : 1u) << request.target;
  }

  // Complete in the cache: the next call needs no network at all.
  const std::size_t before = hub_.requests().size();
  EXPECT_EQ(ensure_model_files(kModel, options_), snapshot());
  EXPECT_EQ(hub_.requests().size(), before);
}

TEST_F(Download, ResumesAfterATransferCutMidFile) {
  const std::size_t cut = 100'000;
  hub_.cut_once["model-00001-of-00002.safetensors"] = cut;
  options_.attempts = 1;
  EXPECT_NE(error_of(options_).find("run again to resume it"), std::string::npos);
  const fs::path partial = model_folder_path() / "blobs" / (files_[3].etag() + ".incomplete");
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(partial), cut);
  EXPECT_FALSE(fs::exists(snapshot() / files_[3].name));

  ensure_model_files(kModel, options_);
  expect_complete_snapshot();
  bool resumed = false;
  for (const auto& request : hub_.requests()) {
    const auto range = request.headers.find("range");
    if (range != request.headers.end()) resumed |= range->second == "bytes=100000-";
  }
  EXPECT_TRUE(resumed);
}

TEST_F(Download, StartsOverWhenTheServerIgnoresTheRange) {
  hub_.cut_once[files_[3].name] = 100'000;
  options_.attempts = 1;
  EXPECT_NE(error_of(options_).find("run again to resume it"), std::string::npos);
  hub_.ignore_range = {files_[3].name};
  ensure_model_files(kModel, options_);
  expect_complete_snapshot();
}

TEST_F(Download, APartialFileChangedDuringTheTransferIsRejected) {
  files_.push_back({"model-extra.safetensors", shared(large_content()), true, {}});
  hub_.add_model(kModel, kCommit, files_);
  const fs::path partial = model_folder_path() / "blobs" / (files_.back().etag() + ".incomplete");
  hub_.pause_once[files_.back().name] = 4u << 20;
  hub_.on_pause = [&] {
    std::error_code ec;
    for (int i = 0; i < 500 && fs::file_size(partial, ec) < (2u << 20); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::resize_file(partial, 1000, ec);
  };
  options_.attempts = 1;
  const std::string message = error_of(options_);
  EXPECT_NE(message.find("'model-extra.safetensors' of '" + std::string(kModel) +
                         "' is corrupted (the partial file"),
            std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(snapshot() / files_.back().name));

  ensure_model_files(kModel, options_);
  expect_complete_snapshot();
}

TEST_F(Download, AFailedWriteLeavesAPartialFileToResume) {
  files_.push_back({"model-extra.safetensors", shared(large_content()), true, {}});
  hub_.add_model(kModel, kCommit, files_);
  const std::string& content = *files_.back().content;
  const fs::path partial = model_folder_path() / "blobs" / (files_.back().etag() + ".incomplete");
  options_.attempts = 1;
  {
    // Writes past 3.5 MiB fail, one of them half-way, as when the disk fills up.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = 7u << 19;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string message = error_of(options_);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_NE(message.find("cannot write " + partial.string()), std::string::npos) << message;
  }
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(partial), 7u << 19);
  EXPECT_TRUE(read_file(partial) == content.substr(0, 7u << 19));

  ensure_model_files(kModel, options_);
  expect_complete_snapshot();
}

TEST_F(Download, RetriesWithinOneCall) {
  hub_.cut_once["model-00002-of-00002.safetensors"] = 4096;
  hub_.cut_once["config.json"] = 10;
  ensure_model_files(kModel, options_);
  expect_complete_snapshot();
}

TEST_F(Download, CorruptedBodiesNeverEnterTheCache) {
  for (const char* file : {"model-00002-of-00002.safetensors", "config.json"}) {
    hub_.corrupt = {file};
    const std::string message = error_of(options_);
    EXPECT_NE(message.find(std::string("the download of '") + file + "' of '" + kModel +
                           "' is corrupted"),
              std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(snapshot() / file));
    EXPECT_FALSE(model_files_cached(kModel, root_));
    for (const auto& entry : fs::directory_iterator(model_folder_path() / "blobs")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".incomplete"), std::string::npos) << name;
    }
  }
  hub_.corrupt.clear();
  ensure_model_files(kModel, options_);
  expect_complete_snapshot();
}

TEST_F(Download, RefusalsAndMissingModels) {
  options_.token = [] { return std::optional<HubToken>(HubToken("hf_wrong")); };
  const std::string refused = error_of(options_);
  EXPECT_NE(refused.find("access to 'google/gemma-3-4b-it' was refused by the model hub (HTTP 401"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("accept the model's terms on " + hub_.endpoint() + "/" + kModel),
            std::string::npos);
  options_.token = [] { return std::optional<HubToken>(); };
  EXPECT_NE(error_of(options_).find("(HTTP 401"), std::string::npos);

  hub_.forced_status = 403;
  EXPECT_NE(error_of(options_).find("was refused by the model hub (HTTP 403)"), std::string::npos);
  hub_.forced_status = 0;

  options_.token = [] { return std::optional<HubToken>(HubToken(kMarker)); };
  try {
    ensure_model_files("google/no-such-model", options_);
    FAIL();
  } catch (const ModelLoadError& error) {
    EXPECT_NE(
        std::string(error.what()).find("'google/no-such-model' was not found on the model hub"),
        std::string::npos)
        << error.what();
  }
  EXPECT_THROW(ensure_model_files("../escape", options_), ValueError);
  EXPECT_THROW(ensure_model_files("a/b/c", options_), ValueError);
}

TEST_F(Download, OfflineAndUnreachable) {
  options_.offline = true;
  EXPECT_NE(error_of(options_).find("offline mode is on (HF_HUB_OFFLINE)"), std::string::npos);
  EXPECT_TRUE(hub_.requests().empty());

  options_.offline = false;
  options_.endpoint = "http://127.0.0.1:1";
  EXPECT_NE(error_of(options_).find("the model hub at http://127.0.0.1:1 cannot be reached"),
            std::string::npos);

  // Once cached, neither matters.
  options_.endpoint = hub_.endpoint();
  ensure_model_files(kModel, options_);
  options_.offline = true;
  EXPECT_EQ(ensure_model_files(kModel, options_), snapshot());
  options_.offline = false;
  options_.endpoint = "http://127.0.0.1:1";
  EXPECT_EQ(ensure_model_files(kModel, options_), snapshot());
}

TEST_F(Download, HostileFileNamesAreRefused) {
  for (const char* name : {"../x.json", "/tmp/x.safetensors", "a/../../x.json", "..\\x.json"}) {
    hub_.extra_names = {name};
    EXPECT_NE(error_of(options_).find(std::string("listed the unsafe file name '") + name + "'"),
              std::string::npos)
        << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "x.json"));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "x.json"));
  EXPECT_FALSE(fs::exists(model_folder_path() / "blobs"));
}

TEST_F(Download, ConcurrentDownloadsShareOneCopy) {
  fs::path first;
  fs::path second;
  std::thread a([&] { first = ensure_model_files(kModel, options_); });
  std::thread b([&] { second = ensure_model_files(kModel, options_); });
  a.join();
  b.join();
  EXPECT_EQ(first, snapshot());
  EXPECT_EQ(second, snapshot());
  expect_complete_snapshot();
  // Two large files, each fetched once: the second writer waited and found the blob.
  EXPECT_EQ(hub_.storage_gets.load(), 2);
}

TEST_F(Download, TheTokenAppearsOnlyInTheRequestHeader) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> messages;
  options_.progress = [&](const DownloadProgress& p) { messages.push_back(p.file); };
  ensure_model_files(kModel, options_);
  hub_.required_token = "hf_someone_else";
  fs::remove_all(model_folder_path());
  messages.push_back(error_of(options_));
  hub_.corrupt = {"config.json"};
  hub_.required_token = kMarker;
  messages.push_back(error_of(options_));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(out.find(kMarker), std::string::npos);
  EXPECT_EQ(err.find(kMarker), std::string::npos);
  for (const auto& message : messages) EXPECT_EQ(message.find(kMarker), std::string::npos);
  EXPECT_EQ(everything_in_cache().find(kMarker), std::string::npos);
  // ...and it was sent where it belongs.
  bool sent = false;
  for (const auto& request : hub_.requests()) {
    sent |= request.headers.count("authorization") != 0 &&
            request.headers.at("authorization") == std::string("Bearer ") + kMarker;
  }
  EXPECT_TRUE(sent);
}

TEST(RuntimeFiles, WhichFilesTheRuntimeNeeds) {
  for (const char* name : {"config.json", "tokenizer.json", "model-00001-of-00002.safetensors",
                           "model.safetensors.index.json", "preprocessor_config.json",
                           "chat_template.json", "generation_config.json"}) {
    EXPECT_TRUE(is_runtime_file(name)) << name;
  }
  for (const char* name : {"README.md", ".gitattributes", "tokenizer.model",
                           "onnx/model.safetensors", "pytorch_model.bin"}) {
    EXPECT_FALSE(is_runtime_file(name)) << name;
  }
}

}  // namespace
}  // namespace tovrin::vlm::hub
