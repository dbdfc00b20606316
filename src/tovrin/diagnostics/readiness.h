#pragma once
// Readiness: grades the diagnostics record and the model-cache test into the report the
// System Check dialog shows, decides whether a scan may start, tests the output folder and
// guards the few links the dialogs may open.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovrin/desktop/platform.h"
#include "tovrin/diagnostics/doctor.h"
#include "tovrin/model/inference.h"

namespace tovrin {

// Statuses, best first. Only "Unavailable" stops a scan.
inline constexpr const char* STATUS_READY = "Ready";
inline constexpr const char* STATUS_ATTENTION = "Attention required";
inline constexpr const char* STATUS_UNAVAILABLE = "Unavailable";

// The oldest C runtime (major, minor) the program supports: the GNU C library it was built
// against, since a program built against one release needs at least that release.
extern const std::array<int, 2> MINIMUM_RUNTIME_VERSION;

struct DiagnosticItem {
  std::string label;
  std::string status;
  std::string detail;
};

struct DiagnosticReport {
  std::string status;
  // Always the nine items, in the dialog's order.
  std::vector<DiagnosticItem> items;
  bool authenticated = false;
  bool model_cached = false;
};

// The model hub's local cache folder: HF_HUB_CACHE, else HF_HOME/hub, else
// ~/.cache/huggingface/hub (variables read at every call; empty ones are ignored).
std::filesystem::path huggingface_cache_root();

// Whether a complete snapshot of the model lies in the cache: a snapshot folder holding
// config.json and, anywhere below it, a *.safetensors or *.bin entry. Never throws for a
// missing or unreadable cache.
bool model_files_cached(const std::string& model_name = DEFAULT_MODEL_NAME,
                        const std::optional<std::filesystem::path>& cache_root = std::nullopt);

// Pure grading of a diagnostics record; missing keys take safe defaults.
DiagnosticReport map_diagnostic_report(const DoctorInfo& info, bool model_cached);

using DoctorCollector = std::function<DoctorInfo(const std::string& device)>;
using CacheChecker = std::function<bool(const std::string& model_name)>;

// collector(device), then cache_checker(DEFAULT_MODEL_NAME), then the grading. Empty
// functions stand for collect_doctor_info and model_files_cached. Whatever they throw
// passes through.
DiagnosticReport run_system_check(const std::string& device = "auto",
                                  const DoctorCollector& collector = {},
                                  const CacheChecker& cache_checker = {});

// Why a scan may not start. The first four are the operator's folders (on the command line,
// bad arguments); the others are the machine or the model's access.
enum class Refusal {
  NONE,  // the scan may start
  NO_INPUT_FOLDER,
  INPUT_FOLDER_UNREADABLE,
  NO_SUPPORTED_VIDEOS,
  OUTPUT_FOLDER_UNUSABLE,  // locked by a running scan or merge, or not writable
  RUNTIME_UNAVAILABLE,
  MODEL_INACCESSIBLE,  // neither cached nor reachable with a hub login
};

// The refusal concerns the folders the operator named, not the machine.
bool is_folder_refusal(Refusal refusal);

struct PreflightResult {
  bool can_start = false;
  std::string message;
  DiagnosticReport report;
  Refusal refusal = Refusal::NONE;
};

// (true, "") when a uniquely named file can be created exclusively in the folder (created
// with its parents when missing) and removed again; otherwise (false, "The output folder
// cannot be created or written: {exc}").
std::pair<bool, std::string> output_folder_writable(const std::filesystem::path& path);

using SystemChecker = std::function<DiagnosticReport(const std::string& device)>;

// Whether a scan may start, with the operator's one-line reason; the system check runs
// first and its report travels with every verdict. An empty checker stands for
// run_system_check. What the checker throws passes through.
PreflightResult run_preflight(const std::filesystem::path& input_folder,
                              const std::filesystem::path& output_folder, const std::string& device,
                              const SystemChecker& checker = {});

// The model's page on the model hub, where the operator accepts its terms of access.
extern const std::string MODEL_URL;
// The project's repository and README pages, set when the program is built
// (TOVRIN_GITHUB_URL / TOVRIN_README_URL); empty when the build did not set them.
extern const std::string GITHUB_URL;
extern const std::string README_URL;
// The links above that are set, and nothing else.
extern const std::set<std::string> ALLOWED_EXTERNAL_URLS;

using UrlOpener = std::function<void(const std::string& url)>;

// Opens an approved link; any other text is refused without calling the opener. An OS
// error raised by the opener becomes (false, "Could not open the link: {exc}").
std::pair<bool, std::string> open_external_url(const std::string& url,
                                               const UrlOpener& opener = open_url_in_browser);

}  // namespace tovrin
