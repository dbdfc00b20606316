#pragma once
// A whole file mapped into memory for as long as the object lives. The file itself is never
// written: a mapping is either read-only or a private copy whose pages change only in this
// process (so that tensors viewing it may be modified in place without a fault).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovrin {

class FileMapping {
 public:
  struct Options {
    // Names the file in error messages: "{path}: cannot open {what}: {OS reason}".
    std::string what = "the file";
    // Private copy-on-write pages instead of read-only ones.
    bool private_writable = false;
    // Read the whole file in now rather than page by page on first touch.
    bool populate = false;
    // Larger files are refused before anything is mapped.
    std::uintmax_t max_bytes = UINTMAX_MAX;
  };

  // Throws OSError (NotFoundError, PermissionError, ... by the OS reason) naming the path
  // and the reason when the file cannot be opened, examined or mapped; OSError when it is
  // not a regular file; ValueError when it is larger than options.max_bytes. An empty file
  // maps to an empty range.
  explicit FileMapping(const std::filesystem::path& path, const Options& options);
  explicit FileMapping(const std::filesystem::path& path) : FileMapping(path, Options{}) {}
  ~FileMapping();
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::size_t size() const { return size_; }
  // nullptr for an empty file. Through a private_writable mapping the bytes may be
  // changed (const_cast); the changes never reach the file.
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
  std::string_view text() const {
    return {data_ != nullptr ? static_cast<const char*>(data_) : "", size_};
  }

 private:
  void release() noexcept;

  std::filesystem::path path_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tovrin
