#pragma once
// Memory-mapped safetensors checkpoints: one "model.safetensors", or shards listed by
// "model.safetensors.index.json". Files stay mapped for as long as the checkpoint or any
// tensor handed out from it lives. A large tensor asked for in its stored type is read from
// the file into memory of its own (on 2 MiB pages where the runtime's allocator gives them):
// touching the mapping page by page would make the first frame fault in every weight, which
// on these virtual machines took longer than the frame itself, while a read copies straight
// from the page cache. Small ones view the mapping (copy-on-write, so an in-place change
// never reaches the file). Either way the weights are held once in this process's memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/file_mapping.h"
#include "vlm/weights/safetensors_header.h"
#include "vlm/weights/tensor_source.h"

namespace tovrin::vlm {

// One mapped safetensors file with its checked header.
class SafetensorsFile {
 public:
  // Throws tovrin::ModelLoadError naming the file when it cannot be opened, mapped or its
  // header is invalid.
  explicit SafetensorsFile(const std::filesystem::path& path);
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const SafetensorsHeader& header() const { return header_; }
  const SafetensorsEntry* find(const std::string& name) const;
  // Start of a tensor's bytes inside the mapping.
  const std::uint8_t* data(const SafetensorsEntry& entry) const;
  // Reads the tensor's bytes from the file into `out` (entry.end - entry.begin bytes).
  // Throws tovrin::ModelLoadError naming the file when the read fails or comes up short.
  void read(const SafetensorsEntry& entry, void* out) const;

 private:
  std::filesystem::path path_;
  FileMapping mapping_;
  SafetensorsHeader header_;
  std::unordered_map<std::string, std::size_t> index_;
};

class SafetensorsCheckpoint final : public TensorSource {
 public:
  // `path` is a model folder (with "model.safetensors.index.json", else
  // "model.safetensors") or a single .safetensors file. Throws tovrin::ModelLoadError.
  static std::unique_ptr<SafetensorsCheckpoint> open(const std::filesystem::path& path);

  bool contains(const std::string& name) const override;
  torch::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape,
                    torch::ScalarType dtype = torch::kFloat32) const override;
  std::optional<torch::ScalarType> stored_type(const std::string& name) const override;

  // Every tensor name, in shard order and then data order.
  std::vector<std::string> names() const;
  // The header entry of a tensor, or null.
  const SafetensorsEntry* entry(const std::string& name) const;

 private:
  SafetensorsCheckpoint() = default;
  void add_file(std::shared_ptr<const SafetensorsFile> file,
                const std::optional<std::vector<std::string>>& only);

  std::vector<std::shared_ptr<const SafetensorsFile>> files_;
  struct Location {
    std::size_t file;
    const SafetensorsEntry* entry;
  };
  std::unordered_map<std::string, Location> tensors_;
  std::vector<std::string> order_;
};

}  // namespace tovrin::vlm
