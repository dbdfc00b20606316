#include "vlm/weights/safetensors.h"

#include <ATen/ATen.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "util/errors.h"
#include "vlm/weights/weights_index.h"

static_assert(std::endian::native == std::endian::little,
              "safetensors data is little-endian; this reader maps it as it is");

namespace tovrin::vlm {
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "model.safetensors.index.json";
constexpr const char* kSingleName = "model.safetensors";
// An index lists names and shard files; even the largest models stay far below this.
constexpr std::uintmax_t kMaxIndexBytes = 64ull << 20;
// Tensors from this size on are read into memory of their own rather than viewed in place.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

std::optional<at::ScalarType> scalar_type(SafetensorsDtype dtype) {
  switch (dtype) {
    case SafetensorsDtype::BOOL:
      return at::kBool;
    case SafetensorsDtype::U8:
      return at::kByte;
    case SafetensorsDtype::I8:
      return at::kChar;
    case SafetensorsDtype::I16:
      return at::kShort;
    case SafetensorsDtype::F16:
      return at::kHalf;
    case SafetensorsDtype::BF16:
      return at::kBFloat16;
    case SafetensorsDtype::I32:
      return at::kInt;
    case SafetensorsDtype::F32:
      return at::kFloat;
    case SafetensorsDtype::F64:
      return at::kDouble;
    case SafetensorsDtype::I64:
      return at::kLong;
    default:
      return std::nullopt;
  }
}

[[noreturn]] void fail_os(const fs::path& path, const char* what, int error) {
  throw ModelLoadError(path.string() + ": " + what + ": " + os_error_text(error));
}

// Private and writable: tensors that view the mapping may be changed in place by their
// user without a fault, and the change never reaches the file.
FileMapping map_weights_file(const fs::path& path) {
  try {
    return FileMapping(path, {.what = "the weights file", .private_writable = true});
  } catch (const OSError& error) {
    throw ModelLoadError(error.what());
  }
}

}  // namespace

SafetensorsFile::SafetensorsFile(const fs::path& path)
    : path_(path), mapping_(map_weights_file(path)) {
  header_ = parse_safetensors_header(mapping_.data(), mapping_.size(), path.string());
  index_.reserve(header_.tensors.size());
  for (std::size_t i = 0; i < header_.tensors.size(); ++i) {
    index_.emplace(header_.tensors[i].name, i);
  }
}

const SafetensorsEntry* SafetensorsFile::find(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &header_.tensors[it->second];
}

const std::uint8_t* SafetensorsFile::data(const SafetensorsEntry& entry) const {
  return mapping_.data() + header_.data_offset + entry.begin;
}

void SafetensorsFile::read(const SafetensorsEntry& entry, void* out) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ModelLoadError("Cannot read " + path_.filename().string() + ": " + std::strerror(errno));
  }
  auto* dst = static_cast<char*>(out);
  std::size_t left = static_cast<std::size_t>(entry.end - entry.begin);
  auto offset = static_cast<off_t>(header_.data_offset + entry.begin);
  int error = 0;
  while (left > 0) {
    const ssize_t got = ::pread(fd, dst, left, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? errno : EIO;
      break;
    }
    dst += got;
    offset += got;
    left -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (error != 0) {
    throw ModelLoadError("Cannot read " + path_.filename().string() + ": " + std::strerror(error));
  }
}

std::unique_ptr<SafetensorsCheckpoint> SafetensorsCheckpoint::open(const fs::path& path) {
  std::unique_ptr<SafetensorsCheckpoint> checkpoint(new SafetensorsCheckpoint());
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    checkpoint->add_file(std::make_shared<const SafetensorsFile>(path), std::nullopt);
    return checkpoint;
  }

  const fs::path index_path = path / kIndexName;
  if (!fs::exists(index_path, ec)) {
    const fs::path single = path / kSingleName;
    if (!fs::exists(single, ec)) {
      throw ModelLoadError(path.string() + ": no " + kIndexName + " and no " + kSingleName);
    }
    checkpoint->add_file(std::make_shared<const SafetensorsFile>(single), std::nullopt);
    return checkpoint;
  }

  const std::uintmax_t index_size = fs::file_size(index_path, ec);
  if (ec) fail_os(index_path, "cannot read the weights index", ec.value());
  if (index_size > kMaxIndexBytes) {
    throw ModelLoadError(index_path.string() + ": the weights index is larger than " +
                         std::to_string(kMaxIndexBytes) + " bytes");
  }
  std::ifstream in(index_path, std::ios::binary);
  if (!in) fail_os(index_path, "cannot open the weights index", errno);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const WeightsIndex index = parse_weights_index(text, index_path.string());
  for (const std::string& file : index.shards) {
    checkpoint->add_file(std::make_shared<const SafetensorsFile>(path / file),
                         index.tensors.at(file));
  }
  return checkpoint;
}

void SafetensorsCheckpoint::add_file(std::shared_ptr<const SafetensorsFile> file,
                                     const std::optional<std::vector<std::string>>& only) {
  const std::size_t file_index = files_.size();
  files_.push_back(file);
  if (only) {
    for (const std::string& name : *only) {
      const SafetensorsEntry* entry = file->find(name);
      if (entry == nullptr) {
        throw ModelLoadError(file->path().string() + ": tensor '" + name +
                             "' is listed for this shard by the weights index but is not in it");
      }
      tensors_.emplace(name, Location{file_index, entry});
    }
    // Keep the data order of the shard for listings.
    for (const SafetensorsEntry& entry : file->header().tensors) {
      const auto it = tensors_.find(entry.name);
      if (it != tensors_.end() && it->second.file == file_index) order_.push_back(entry.name);
    }
    return;
  }
  for (const SafetensorsEntry& entry : file->header().tensors) {
    tensors_.emplace(entry.name, Location{file_index, &entry});
    order_.push_back(entry.name);
  }
}

bool SafetensorsCheckpoint::contains(const std::string& name) const {
  return tensors_.count(name) != 0;
}

std::vector<std::string> SafetensorsCheckpoint::names() const { return order_; }

const SafetensorsEntry* SafetensorsCheckpoint::entry(const std::string& name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : it->second.entry;
}

std::optional<torch::ScalarType> SafetensorsCheckpoint::stored_type(const std::string& name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) return std::nullopt;
  return scalar_type(it->second.entry->dtype);
}

torch::Tensor SafetensorsCheckpoint::get(const std::string& name,
                                         const std::vector<std::int64_t>& shape,
                                         torch::ScalarType dtype) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) {
    throw ModelLoadError("Tensor '" + name + "' is missing from the checkpoint");
  }
  const std::shared_ptr<const SafetensorsFile>& file = files_[it->second.file];
  const SafetensorsEntry& entry = *it->second.entry;
  if (entry.shape != shape) {
    throw ModelLoadError("Tensor '" + name + "' in " + file->path().filename().string() +
                         " has shape " + shape_text(entry.shape) + ", expected " +
                         shape_text(shape));
  }
  const std::optional<at::ScalarType> source = scalar_type(entry.dtype);
  if (!source) {
    throw ModelLoadError("Tensor '" + name + "' in " + file->path().filename().string() +
                         " has dtype " + std::string(dtype_name(entry.dtype)) +
                         ", which cannot be loaded");
  }

  const auto source_options = at::TensorOptions().dtype(*source);
  const std::size_t bytes = entry.end - entry.begin;
  void* data = const_cast<std::uint8_t*>(file->data(entry));
  if (bytes == 0) return at::empty(shape, at::TensorOptions().dtype(dtype));

  at::Tensor raw;
  if (*source == dtype && bytes >= kReadBytes) {
    raw = at::empty(shape, source_options);
    file->read(entry, raw.data_ptr());
  } else if (reinterpret_cast<std::uintptr_t>(data) % dtype_size(entry.dtype) == 0) {
    // The tensor keeps its file mapped for as long as it lives.
    std::shared_ptr<const SafetensorsFile> keep = file;
    raw = at::from_blob(
        data, shape, [keep](void*) mutable { keep.reset(); }, source_options);
  } else {
    // Misaligned data (a writer that did not pad): copy into aligned memory.
    raw = at::empty(shape, source_options);
    std::memcpy(raw.data_ptr(), data, bytes);
  }
  if (*source == dtype) return raw;
  return raw.to(dtype);
}

}  // namespace tovrin::vlm
