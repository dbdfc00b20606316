#include "util/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#endif

#include "util/errors.h"
#include "util/input_file.h"
#include "util/path_text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

bool all_of(std::string_view text, bool (*accept)(char)) {
  for (const char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The text between `before` (which must end the name's head) and ".tmp", when it has
// `length` characters that `accept` takes.
bool has_tag(std::string_view name, std::string_view before, std::size_t length,
             bool (*accept)(char)) {
  const std::size_t tail = before.size() + length + 4;
  if (name.size() <= tail || !ends_with(name, ".tmp")) return false;
  const std::string_view part = name.substr(name.size() - tail);
  return part.substr(0, before.size()) == before &&
         all_of(part.substr(before.size(), length), accept);
}

#ifdef _WIN32
int close_descriptor(int fd) { return ::_close(fd); }
#else
int close_descriptor(int fd) { return ::close(fd); }
#endif

// Flushes a folder's entries (the rename) to the disk. File systems that cannot flush a
// folder say so with EINVAL and the like; only a real input/output error is reported.
int sync_folder(const fs::path& folder) {
#ifdef _WIN32
  (void)folder;  // NTFS journals the rename; there is no folder handle to flush.
  return 0;
#else
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int result = 0;
  if (::fsync(fd) != 0 && errno == EIO) result = EIO;
  ::close(fd);
  return result;
#endif
}

}  // namespace

std::string atomic_temporary_name() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937_64 engine{
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  std::string name(ATOMIC_TEMPORARY_PREFIX);
  for (std::size_t i = 0; i < ATOMIC_TEMPORARY_RANDOM_LENGTH; ++i) {
    name += alphabet[engine() % (sizeof alphabet - 1)];
  }
  name += ATOMIC_TEMPORARY_SUFFIX;
  return name;
}

bool is_atomic_temporary_name(std::string_view name) {
  // Current: ".tovrin-XXXXXX.tmp", exactly.
  if (name.size() == ATOMIC_TEMPORARY_PREFIX.size() + ATOMIC_TEMPORARY_RANDOM_LENGTH +
                         ATOMIC_TEMPORARY_SUFFIX.size() &&
      name.substr(0, ATOMIC_TEMPORARY_PREFIX.size()) == ATOMIC_TEMPORARY_PREFIX &&
      ends_with(name, ATOMIC_TEMPORARY_SUFFIX) &&
      all_of(name.substr(ATOMIC_TEMPORARY_PREFIX.size(), ATOMIC_TEMPORARY_RANDOM_LENGTH),
             is_lower_alnum)) {
    return true;
  }
  if (name.empty() || name.front() != '.') return false;
  // Earlier versions: ".{name}.tovrin-XXXXXXXX.tmp" and ".{name}.jpg.XXXXXXXXXXXX.tmp".
  return has_tag(name, ".tovrin-", 8, is_lower_hex) || has_tag(name, ".jpg.", 12, is_lower_hex);
}

AtomicFile::AtomicFile(fs::path destination, AtomicWriteOptions options)
    : destination_(std::move(destination)), error_prefix_(std::move(options.error_prefix)) {
  if (error_prefix_.empty()) error_prefix_ = "Cannot write " + path_text(destination_) + ": ";
  const fs::path folder = destination_.parent_path();
  const unsigned mode =
      options.permissions ? static_cast<unsigned>(*options.permissions) & 07777u : 0666u;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 100 && last_error == EEXIST; ++attempt) {
    const fs::path candidate = folder / atomic_temporary_name();
#ifdef _WIN32
    const int fd = ::_wopen(candidate.c_str(),
                            _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            (mode & 0200u) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
#else
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
#endif
    if (fd >= 0) {
      fd_ = fd;
      temporary_ = candidate;
      return;
    }
    last_error = errno;
  }
  done_ = true;
  fail(last_error);
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::fail(int error_number) const {
  throw_os_error(error_number != 0 ? error_number : EIO, error_prefix_);
}

void AtomicFile::discard() noexcept {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) close_descriptor(fd_);
  fd_ = -1;
  std::error_code ignored;
  fs::remove(temporary_, ignored);
}

void AtomicFile::write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // Chunks below 1 GiB: some platforms refuse or shorten larger single writes.
    const std::size_t chunk = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
#ifdef _WIN32
    const int written = ::_write(fd_, bytes, static_cast<unsigned>(chunk));
#else
    const ssize_t written = ::write(fd_, bytes, chunk);
#endif
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      discard();
      fail(error_number);
    }
    if (written == 0) {
      discard();
      fail(ENOSPC);
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void AtomicFile::commit() {
  if (done_) fail(EBADF);
#ifdef _WIN32
  if (::_commit(fd_) != 0) {
#else
  if (::fsync(fd_) != 0) {
#endif
    const int error_number = errno;
    discard();
    fail(error_number);
  }
  const int closed = close_descriptor(fd_);
  fd_ = -1;
  if (closed != 0) {
    const int error_number = errno;
    discard();
    fail(error_number);
  }
#ifdef _WIN32
  if (!::MoveFileExW(temporary_.c_str(), destination_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    discard();
    fail(code == ERROR_ACCESS_DENIED ? EACCES : code == ERROR_PATH_NOT_FOUND ? ENOENT : EIO);
  }
#else
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    const int error_number = errno;
    discard();
    fail(error_number);
  }
#endif
  done_ = true;
  if (const int error_number = sync_folder(destination_.parent_path()); error_number != 0) {
    fail(error_number);
  }
}

void write_file_atomically(const fs::path& path, std::string_view bytes,
                           const AtomicWriteOptions& options) {
  AtomicFile file(path, options);
  file.write(bytes);
  file.commit();
}

void copy_file_atomically(const fs::path& source, const fs::path& destination,
                          const std::string& error_prefix) {
  const std::string prefix =
      error_prefix.empty() ? "Cannot copy to " + path_text(destination) + ": " : error_prefix;
  // Opened without waiting and only as a regular file: a FIFO put where the clip was would
  // otherwise block open() for good.
  const InputFile input(source, prefix);
  const int in = input.descriptor();

#ifdef _WIN32
  struct _stat64 info {};
  if (::_fstat64(in, &info) != 0) throw_os_error(errno, prefix);
#else
  struct stat info {};
  if (::fstat(in, &info) != 0) throw_os_error(errno, prefix);
#endif
  const auto permissions = static_cast<fs::perms>(info.st_mode & 07777);
  AtomicFile out(destination, {.permissions = permissions, .error_prefix = prefix});

  bool copied = false;
#if defined(__linux__) && defined(SYS_copy_file_range)
  // The kernel copies without a trip through user space (and shares blocks where the file
  // system can); any refusal before the first byte falls back to plain reads and writes.
  for (std::int64_t total = 0;;) {
    const ssize_t n = ::syscall(SYS_copy_file_range, in, nullptr, out.descriptor(), nullptr,
                                std::size_t{1} << 30, 0u);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) {
      copied = true;
      break;
    }
    if (errno == EINTR) continue;
    if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                       errno == EOPNOTSUPP || errno == EPERM || errno == EBADF)) {
      break;
    }
    out.fail(errno);
  }
#endif
  if (!copied) {
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
#ifdef _WIN32
      const int n = ::_read(in, buffer.data(), static_cast<unsigned>(buffer.size()));
#else
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
#endif
      if (n < 0) {
        if (errno == EINTR) continue;
        out.fail(errno);
      }
      if (n == 0) break;
      out.write(buffer.data(), static_cast<std::size_t>(n));
    }
  }

#ifdef _WIN32
  // The CRT descriptor's handle takes the times; the permission bits are the read-only flag,
  // which the temporary got when it was created.
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(out.descriptor()));
  FILETIME accessed{}, modified{};
  const auto to_filetime = [](std::int64_t seconds, FILETIME& out_time) {
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(seconds) * 10000000ull + 116444736000000000ull;
    out_time.dwLowDateTime = static_cast<DWORD>(ticks);
    out_time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  };
  to_filetime(info.st_atime, accessed);
  to_filetime(info.st_mtime, modified);
  if (!::SetFileTime(handle, nullptr, &accessed, &modified)) out.fail(EACCES);
#else
  // Times last: every write above moved the modification time.
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(out.descriptor(), times) != 0) out.fail(errno);
  // Exactly the source's bits (the umask narrowed them at creation).
  if (::fchmod(out.descriptor(), static_cast<mode_t>(info.st_mode & 07777)) != 0) {
    out.fail(errno);
  }
#endif
  out.commit();
}

std::size_t remove_stale_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
#ifdef _WIN32
    const std::u8string name8 = it->path().filename().u8string();
    const std::string name(name8.begin(), name8.end());
#else
    const std::string name = it->path().filename().native();
#endif
    if (!is_atomic_temporary_name(name)) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace tovrin
