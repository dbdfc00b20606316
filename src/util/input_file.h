#pragma once
// Files that come from outside (clips, a report or state someone points Tovrin at) are opened
// so that no open or read can block for good: a FIFO, a socket or a device put where a clip
// was listed would otherwise hang open() until a writer appears, and a cancel could not stop
// it. The name is opened without waiting and must turn out to be a regular file; what is
// read is then that very file, whatever the name points at afterwards.

#include <filesystem>
#include <string>

namespace tovrin {

// An open descriptor of a regular file, closed with the object.
class InputFile {
 public:
  // Opens `path` for reading (links followed) without blocking. Throws an OSError kind
  // "{error_prefix}{the platform's text}", or OSError "{error_prefix}Not a regular file"
  // for a FIFO, socket or device.
  InputFile(const std::filesystem::path& path, const std::string& error_prefix);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int descriptor() const { return fd_; }
  // A name that opens this same file for libraries that take only a name (the video
  // decoder): /proc/self/fd/N where the system has it, else the path itself.
  std::filesystem::path reopen_name() const;
  // The whole file.
  std::string read_all() const;

 private:
  std::filesystem::path path_;
  std::string error_prefix_;
  int fd_ = -1;
};

}  // namespace tovrin
