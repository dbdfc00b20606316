#pragma once
// One scan at a time per results folder. Two scans writing into one folder would each
// rewrite "report.csv" with only their own rows and leave the other's evidence and copies
// unlisted, so a scan holds an exclusive advisory lock on the folder itself for its whole
// run. No lock file is created: the lock lives on an open descriptor of the folder and ends
// with it (also when the process is killed). A merge holds the same lock, and marks it as
// a merge's (a shared record lock on the same descriptor), so that a refused writer can say
// which kind of run has the folder.

#include <filesystem>
#include <optional>
#include <string>

#include "util/errors.h"

namespace tovrin {

// "Another Tovrin scan is writing to {folder}" (or "A Tovrin merge is writing to {folder}").
class ResultsLockedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "ResultsLockedError"; }
};

// The kinds of run that write a results folder.
enum class ResultsWriter { SCAN, MERGE };

// The text of that refusal for a folder held by `holder`: "Another Tovrin scan is writing
// to {folder}" or "A Tovrin merge is writing to {folder}".
std::string results_locked_message(const std::filesystem::path& folder,
                                   ResultsWriter holder = ResultsWriter::SCAN);

class ResultsLock {
 public:
  // Takes the lock on an existing folder without waiting. None when another holder has it.
  // Throws an OSError kind when the folder cannot be opened. On a file system without
  // advisory locks the lock is granted (nothing to coordinate with there).
  // `as` is the kind of run that takes it.
  static std::optional<ResultsLock> try_lock(const std::filesystem::path& folder,
                                             ResultsWriter as = ResultsWriter::SCAN);

  // Takes the lock or throws ResultsLockedError with results_locked_message(folder, holder).
  static ResultsLock acquire(const std::filesystem::path& folder,
                             ResultsWriter as = ResultsWriter::SCAN);

  // The kind of run that holds the folder's lock (this process included, through another
  // ResultsLock); none when it is free or missing. Never keeps the lock.
  static std::optional<ResultsWriter> holder(const std::filesystem::path& folder);
  static bool is_locked(const std::filesystem::path& folder) { return holder(folder).has_value(); }

  ResultsLock(ResultsLock&& other) noexcept;
  ResultsLock& operator=(ResultsLock&& other) noexcept;
  ResultsLock(const ResultsLock&) = delete;
  ResultsLock& operator=(const ResultsLock&) = delete;
  ~ResultsLock();

 private:
  explicit ResultsLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tovrin
