#include "util/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/errors.h"

namespace tovrin {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileMapping::FileMapping(const std::filesystem::path& path, const Options& options)
    : path_(path) {
  const auto fail = [&](const char* step, int error) {
    throw_os_error(error, path.string() + ": cannot " + step + " " + options.what + ": ");
  };
  // Non-blocking, so that a FIFO in the file's place fails below instead of waiting for a
  // writer; it changes nothing for a regular file.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) fail("open", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("read", errno);
  if (!S_ISREG(info.st_mode)) throw OSError(path.string() + ": not a regular file");
  const auto bytes = static_cast<std::uintmax_t>(info.st_size);
  if (bytes > options.max_bytes) {
    throw ValueError(path.string() + ": " + options.what + " is too large (" +
                     std::to_string(bytes) + " bytes, at most " +
                     std::to_string(options.max_bytes) + ")");
  }
  size_ = static_cast<std::size_t>(bytes);
  if (size_ == 0) return;  // mmap refuses a length of zero
  const int protection = options.private_writable ? PROT_READ | PROT_WRITE : PROT_READ;
  const int flags = MAP_PRIVATE | (options.populate ? MAP_POPULATE : 0);
  void* data = ::mmap(nullptr, size_, protection, flags, fd.get(), 0);
  if (data == MAP_FAILED) fail("map", errno);
  data_ = data;
}

FileMapping::~FileMapping() { release(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : path_(std::move(other.path_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void FileMapping::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tovrin
