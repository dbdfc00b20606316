#include "util/input_file.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "util/errors.h"

namespace tovrin {

namespace fs = std::filesystem;

#ifdef _WIN32
InputFile::InputFile(const fs::path& path, const std::string& error_prefix)
    : path_(path), error_prefix_(error_prefix) {
  fd_ = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd_ < 0) throw_os_error(errno, error_prefix);
}
InputFile::~InputFile() {
  if (fd_ >= 0) ::_close(fd_);
}
fs::path InputFile::reopen_name() const { return path_; }
std::string InputFile::read_all() const {
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const int n = ::_read(fd_, buffer, sizeof buffer);
    if (n < 0) throw_os_error(errno, error_prefix_);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}
#else
InputFile::InputFile(const fs::path& path, const std::string& error_prefix)
    : path_(path), error_prefix_(error_prefix) {
  // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw_os_error(errno, error_prefix);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    throw_os_error(error, error_prefix);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd_);
    if (S_ISDIR(info.st_mode)) throw_os_error(EISDIR, error_prefix);
    throw OSError(error_prefix + "Not a regular file");
  }
  // Reads of a regular file never wait on a writer; blocking reads are what the readers of
  // the descriptor expect.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path InputFile::reopen_name() const {
  const fs::path name = "/proc/self/fd/" + std::to_string(fd_);
  std::error_code ec;
  return fs::exists(name, ec) ? name : path_;
}

std::string InputFile::read_all() const {
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, error_prefix_);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}
#endif

}  // namespace tovrin
