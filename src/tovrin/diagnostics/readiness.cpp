#include "tovrin/diagnostics/readiness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <system_error>

#include "tovrin/scan/results_lock.h"
#include "tovrin/video/video.h"
#include "util/errors.h"
#include "vlm/hub/cache.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#ifndef TOVRIN_GITHUB_URL
#define TOVRIN_GITHUB_URL ""
#endif
#ifndef TOVRIN_README_URL
#define TOVRIN_README_URL ""
#endif

namespace fs = std::filesystem;

namespace tovrin {

#if defined(__GLIBC__)
const std::array<int, 2> MINIMUM_RUNTIME_VERSION = {__GLIBC__, __GLIBC_MINOR__};
#else
const std::array<int, 2> MINIMUM_RUNTIME_VERSION = {0, 0};
#endif

const std::string MODEL_URL = std::string("https://huggingface.co/") + DEFAULT_MODEL_NAME;
const std::string GITHUB_URL = TOVRIN_GITHUB_URL;
const std::string README_URL = TOVRIN_README_URL;

namespace {

std::set<std::string> approved_links() {
  std::set<std::string> links;
  // A link the build left unset is no link: an empty text must never reach the opener.
  for (const std::string* link : {&MODEL_URL, &GITHUB_URL, &README_URL}) {
    if (!link->empty()) links.insert(*link);
  }
  return links;
}

// The platform's account of an OS error: its number, its description and the path.
std::string os_error_text(const std::error_code& error, const fs::path& path) {
  return "[Errno " + std::to_string(error.value()) + "] " + error.message() + ": '" +
         path.string() + "'";
}

bool is_ready_version(const std::string& text) {
  std::vector<int> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    const std::size_t dot = text.find('.', start);
    const std::string part =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // Any number too long for an int is certainly above the minimum.
    const std::size_t digits = part.size() - std::min(part.find_first_not_of('0'), part.size());
    parts.push_back(digits > 9 ? INT_MAX : std::stoi(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Element by element; a shorter sequence that agrees so far counts as smaller.
  for (std::size_t i = 0; i < MINIMUM_RUNTIME_VERSION.size(); ++i) {
    if (i >= parts.size()) return false;
    if (parts[i] != MINIMUM_RUNTIME_VERSION[i]) return parts[i] > MINIMUM_RUNTIME_VERSION[i];
  }
  return true;
}

std::string value_or(const DoctorInfo& info, std::string_view key, std::string_view fallback) {
  const std::string* value = doctor_value(info, key);
  return value ? *value : std::string(fallback);
}

// Creates a new, uniquely named empty file exclusively and removes it again.
void write_check_file(const fs::path& folder) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  for (int attempt = 0;; ++attempt) {
    std::string name = "tovrin-write-check-";
    for (int i = 0; i < 8; ++i) name += kAlphabet[pick(random)];
    const fs::path file = folder / name;
#ifdef _WIN32
    const int fd =
        _wopen(file.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
      const int error = errno;
      // Someone else's file of that name: pick another name, never open theirs.
      if (error == EEXIST && attempt < 100) continue;
      throw fs::filesystem_error("open", file, std::error_code(error, std::generic_category()));
    }
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
    fs::remove(file);
    return;
  }
}

}  // namespace

const std::set<std::string> ALLOWED_EXTERNAL_URLS = approved_links();

// The runtime finds its snapshot by the same rules, so "cached" here means the model loads
// without fetching.
fs::path huggingface_cache_root() { return vlm::hub::huggingface_cache_root(); }

bool model_files_cached(const std::string& model_name, const std::optional<fs::path>& cache_root) {
  const fs::path root = cache_root ? *cache_root : huggingface_cache_root();
  const fs::path snapshots = vlm::hub::model_folder(root, model_name) / "snapshots";
  std::error_code error;
  fs::directory_iterator it(snapshots, error);
  if (error) return false;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    if (vlm::hub::snapshot_qualifies(it->path())) return true;
  }
  return false;
}

DiagnosticReport map_diagnostic_report(const DoctorInfo& info, bool model_cached) {
  const std::string imports = value_or(info, "Required imports", "unknown");
  const bool imports_ready = imports == "working";
  const std::string runtime_version = value_or(info, "Runtime version", "unknown");
  const bool runtime_ready = is_ready_version(runtime_version);
  const bool cuda = value_or(info, "CUDA available", "") == "True";
  const std::string device_name = value_or(info, "Selected device name", "unavailable");
  const bool selection_failed = value_or(info, "Selected GPU index", "") == "error";
  const std::string quantisation = value_or(info, "Quantisation library", "not installed");
  const bool quantisation_present = quantisation != "not installed";
  const std::string torch_version = value_or(info, "PyTorch version", "not installed");
  const bool torch_ready =
      torch_version != "" && torch_version != "unavailable" && torch_version != "not installed";
  const bool authenticated = value_or(info, "Hugging Face authentication", "") == "available";
  const std::string vram = value_or(info, "Total VRAM", "n/a");

  auto pick = [](bool good, const char* otherwise) { return good ? STATUS_READY : otherwise; };
  DiagnosticReport report;
  report.items = {
      {"Runtime", pick(runtime_ready && imports_ready, STATUS_UNAVAILABLE),
       "Runtime " + runtime_version + "; imports " + imports},
      {"PyTorch", pick(torch_ready, STATUS_UNAVAILABLE), torch_version},
      {"CUDA", selection_failed ? STATUS_UNAVAILABLE : pick(cuda, STATUS_ATTENTION),
       cuda ? "Available" : "Not available; CPU can be selected explicitly"},
      {"Selected device", selection_failed ? STATUS_UNAVAILABLE : STATUS_READY, device_name},
      {"Available VRAM", pick(cuda && vram != "n/a", STATUS_ATTENTION), vram},
      {"Quantisation library",
       quantisation_present ? STATUS_READY
                            : (device_name == "CPU" ? STATUS_ATTENTION : STATUS_UNAVAILABLE),
       quantisation},
      {"Hugging Face authentication", pick(authenticated, STATUS_ATTENTION),
       authenticated ? "Available; token is not displayed"
                     : "Not found; accept Gemma terms and run hf auth login"},
      {"Gemma model", STATUS_READY, value_or(info, "Selected Tovrin model", DEFAULT_MODEL_NAME)},
      {"Local model cache", pick(model_cached, STATUS_ATTENTION),
       model_cached ? "Model files appear cached locally"
                    : "Model files were not found in the local Hugging Face cache"},
  };
  const auto any = [&](const char* status) {
    return std::any_of(report.items.begin(), report.items.end(),
                       [&](const DiagnosticItem& item) { return item.status == status; });
  };
  report.status = any(STATUS_UNAVAILABLE) ? STATUS_UNAVAILABLE
                  : any(STATUS_ATTENTION) ? STATUS_ATTENTION
                                          : STATUS_READY;
  report.authenticated = authenticated;
  report.model_cached = model_cached;
  return report;
}

DiagnosticReport run_system_check(const std::string& device, const DoctorCollector& collector,
                                  const CacheChecker& cache_checker) {
  const DoctorInfo info = collector ? collector(device) : collect_doctor_info(device);
  const bool cached =
      cache_checker ? cache_checker(DEFAULT_MODEL_NAME) : model_files_cached(DEFAULT_MODEL_NAME);
  return map_diagnostic_report(info, cached);
}

std::pair<bool, std::string> output_folder_writable(const fs::path& path) {
  try {
    if (path.empty()) {
      // An empty text names no folder; it must not quietly mean the working folder.
      throw fs::filesystem_error("create", path,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    }
    fs::create_directories(path);
    write_check_file(path);
    return {true, ""};
  } catch (const fs::filesystem_error& error) {
    return {false, "The output folder cannot be created or written: " +
                       os_error_text(error.code(), error.path1().empty() ? path : error.path1())};
  }
}

bool is_folder_refusal(Refusal refusal) {
  switch (refusal) {
    case Refusal::NO_INPUT_FOLDER:
    case Refusal::INPUT_FOLDER_UNREADABLE:
    case Refusal::NO_SUPPORTED_VIDEOS:
    case Refusal::OUTPUT_FOLDER_UNUSABLE:
      return true;
    case Refusal::NONE:
    case Refusal::RUNTIME_UNAVAILABLE:
    case Refusal::MODEL_INACCESSIBLE:
      return false;
  }
  return false;
}

PreflightResult run_preflight(const fs::path& input_folder, const fs::path& output_folder,
                              const std::string& device, const SystemChecker& checker) {
  const DiagnosticReport report = checker ? checker(device) : run_system_check(device);
  const auto refuse = [&](Refusal refusal, std::string message) {
    return PreflightResult{
        .can_start = false, .message = std::move(message), .report = report, .refusal = refusal};
  };

  std::error_code status_error;
  if (input_folder.empty() || !fs::is_directory(input_folder, status_error)) {
    return refuse(Refusal::NO_INPUT_FOLDER, "Choose an existing input folder.");
  }

  bool found_clip = false;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(input_folder)) {
      if (!has_supported_extension(entry.path().filename())) continue;
      std::error_code file_error;
      if (fs::is_regular_file(entry.path(), file_error)) {
        found_clip = true;
        break;
      }
    }
  } catch (const fs::filesystem_error& error) {
    return refuse(
        Refusal::INPUT_FOLDER_UNREADABLE,
        "The input folder cannot be read: " +
        os_error_text(error.code(), error.path1().empty() ? input_folder : error.path1()));
  }
  if (!found_clip) {
    return refuse(Refusal::NO_SUPPORTED_VIDEOS, "The input folder contains no supported videos.");
  }

  // Another scan writing into the same results folder would lose rows; refuse before this
  // one writes anything there.
  if (const std::optional<ResultsWriter> holder = ResultsLock::holder(output_folder)) {
    return refuse(Refusal::OUTPUT_FOLDER_UNUSABLE, results_locked_message(output_folder, *holder));
  }
  if (auto [writable, message] = output_folder_writable(output_folder); !writable) {
    return refuse(Refusal::OUTPUT_FOLDER_UNUSABLE, message);
  }

  if (report.status == STATUS_UNAVAILABLE) {
    for (const DiagnosticItem& item : report.items) {
      if (item.status == STATUS_UNAVAILABLE) return refuse(Refusal::RUNTIME_UNAVAILABLE, item.detail);
    }
    return refuse(Refusal::RUNTIME_UNAVAILABLE, "Required runtime component unavailable");
  }
  if (!report.authenticated && !report.model_cached) {
    return refuse(
        Refusal::MODEL_INACCESSIBLE,
        "Gemma is not cached and Hugging Face authentication was not found. Accept the model "
        "terms, then run 'hf auth login'.");
  }
  return PreflightResult{
      .can_start = true, .message = "Setup is ready for inference.", .report = report};
}

std::pair<bool, std::string> open_external_url(const std::string& url, const UrlOpener& opener) {
  if (ALLOWED_EXTERNAL_URLS.count(url) == 0) return {false, "URL is not an approved Tovrin link."};
  try {
    opener(url);
  } catch (const OSError& error) {
    return {false, std::string("Could not open the link: ") + error.what()};
  } catch (const std::system_error& error) {
    return {false, std::string("Could not open the link: ") + error.what()};
  }
  return {true, ""};
}

}  // namespace tovrin
