#include "tovrin/scan/results_lock.h"

#include <cerrno>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "tovrin/report/reporting.h"

namespace tovrin {

namespace fs = std::filesystem;

std::string results_locked_message(const fs::path& folder, ResultsWriter holder) {
  return (holder == ResultsWriter::MERGE ? "A Tovrin merge is writing to "
                                         : "Another Tovrin scan is writing to ") +
         path_text(folder);
}

#ifdef _WIN32
// Windows has no advisory lock on a folder handle; scans there are not coordinated.
std::optional<ResultsLock> ResultsLock::try_lock(const fs::path&, ResultsWriter) {
  return ResultsLock(-1);
}
std::optional<ResultsWriter> ResultsLock::holder(const fs::path&) { return std::nullopt; }
ResultsLock::~ResultsLock() = default;
#else
namespace {

// The merge's mark: a shared record lock on the first byte of the folder's descriptor. Open
// file description locks belong to the descriptor like the folder lock itself (flock), are
// independent of it, and end with it.
struct flock merge_mark(short type) {
  struct flock mark {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = 0;
  mark.l_len = 1;
  return mark;
}

// Who holds the lock that `fd`'s flock was refused: a merge when its mark is there.
ResultsWriter refused_by(int fd) {
  struct flock probe = merge_mark(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
    return ResultsWriter::MERGE;
  }
  return ResultsWriter::SCAN;
}

// Tries the folder lock on `fd`: 0 when taken, else the errno.
int try_folder_lock(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int open_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, "Cannot open the results folder " + path_text(folder) + ": ");
  return fd;
}

}  // namespace

std::optional<ResultsLock> ResultsLock::try_lock(const fs::path& folder, ResultsWriter as) {
  const int fd = open_folder(folder);
  const int error_number = try_folder_lock(fd);
  if (error_number == 0) {
    if (as == ResultsWriter::MERGE) {
      // Without the mark a refused scan would name a scan; the lock itself still holds.
      struct flock mark = merge_mark(F_RDLCK);
      ::fcntl(fd, F_OFD_SETLK, &mark);
    }
    return ResultsLock(fd);
  }
  ::close(fd);
  if (error_number == EWOULDBLOCK) return std::nullopt;
  // No advisory locks on this file system (some network mounts): nothing to coordinate
  // with, so the scan goes ahead as it always did.
  return ResultsLock(-1);
}

std::optional<ResultsWriter> ResultsLock::holder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  int fd = -1;
  try {
    fd = open_folder(folder);
  } catch (const OSError&) {
    return std::nullopt;
  }
  std::optional<ResultsWriter> who;
  if (try_folder_lock(fd) == EWOULDBLOCK) who = refused_by(fd);
  ::close(fd);  // also lets go of a lock just taken
  return who;
}

ResultsLock::~ResultsLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}
#endif

ResultsLock ResultsLock::acquire(const fs::path& folder, ResultsWriter as) {
  std::optional<ResultsLock> lock = try_lock(folder, as);
  if (!lock) {
    throw ResultsLockedError(
        results_locked_message(folder, holder(folder).value_or(ResultsWriter::SCAN)));
  }
  return std::move(*lock);
}

ResultsLock::ResultsLock(ResultsLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ResultsLock& ResultsLock::operator=(ResultsLock&& other) noexcept {
  if (this != &other) {
    ResultsLock old(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace tovrin
