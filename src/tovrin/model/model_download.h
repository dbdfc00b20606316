#pragma once
// The model's files on this machine: fetching them ahead of a scan, and what a model load
// reports while it fetches them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tovrin {

// A moment of a model download as the operator sees it: the bytes of the whole download so
// far and its operation line, e.g. "Downloading model files: 3.2 of 8.6 GB, 45 MB/s, 2 min
// 50 s left (file 2 of 5: ...)" (the hub client's download meter builds every such line).
struct ModelDownloadProgress {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string line;
};

struct ModelLoadHooks {
  // A download in progress, a few times per second at most.
  std::function<void(const ModelDownloadProgress& progress)> progress;
  // Polled while files are fetched; true stops the download within a second with
  // CancelledError, keeping what arrived for the next attempt to resume.
  std::function<bool()> cancelled;
};

// Makes `hooks` those of every model load on this thread while the scope lives. The scan
// sets them around its model factory, whose three arguments leave no room for them.
class ModelLoadScope {
 public:
  explicit ModelLoadScope(ModelLoadHooks hooks);
  ~ModelLoadScope();
  ModelLoadScope(const ModelLoadScope&) = delete;
  ModelLoadScope& operator=(const ModelLoadScope&) = delete;

 private:
  ModelLoadHooks hooks_;
  const ModelLoadHooks* previous_;
};

// The hooks of the innermost live scope on this thread; empty hooks without one.
const ModelLoadHooks& current_model_load_hooks();

// Bytes a download of `model_name` still has to fetch: 0 when a complete copy is cached
// (then nothing is asked of the network). Throws ModelLoadError when the hub cannot tell
// (offline, access refused, unreachable) and ValueError for a malformed identifier.
std::uint64_t model_download_bytes(const std::string& model_name);

// Makes the files of `model_name` complete in the model-hub cache, reporting and stopping
// through `hooks`, and returns the snapshot folder. A complete cached copy is used as it
// is, without network and without writing anything. Throws ModelLoadError (with a one-line
// reason), CancelledError or ValueError.
std::filesystem::path download_model_files(const std::string& model_name,
                                           const ModelLoadHooks& hooks = {});

// "8.6 GB", "812 MB": sizes as the download lines show them.
std::string download_size_text(std::uint64_t bytes);

}  // namespace tovrin
