#pragma once
// The packaged smoke check: without a window and without loading the model, confirms that
// every runtime component of the program loads, runs the system check and writes a JSON
// report. Packaging runs it through "tovrin --packaged-smoke-check PATH".

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/diagnostics/doctor.h"
#include "tovrin/diagnostics/readiness.h"

namespace tovrin {

// The components loaded, in this order.
inline constexpr std::array<std::string_view, 7> REQUIRED_MODULES = {
    "device_placement", "quantisation",  "video_library", "image_library",
    "tensor_runtime",   "model_runtime", "widget_toolkit"};

// Result codes of run_packaged_smoke_check.
inline constexpr int SMOKE_CHECK_PASSED = 0;
inline constexpr int SMOKE_CHECK_FAILED = 1;
inline constexpr int SMOKE_CHECK_UNWRITABLE = 2;

// The error's message with the home folder, then the working folder, replaced by
// "%USERPROFILE%" and "%WORKING_DIRECTORY%", cut to at most 1000 characters.
std::string _safe_message(const std::exception& error);
// The same with the two folders given (empty ones, and a bare root, are not masked).
std::string _safe_message(std::string_view message, const std::string& home_folder,
                          const std::string& working_folder);

// Everything the check uses; tests replace any of it.
struct SmokeCheckHooks {
  // One loader per REQUIRED_MODULES entry, in that order.
  std::vector<RuntimeComponent> modules;
  // Runs the system check for a device request.
  SystemChecker system_check;
};

// The real components. The widget toolkit cannot be loaded from this library (it holds no
// toolkit code), so the program passes its own probe; without one that component fails.
SmokeCheckHooks default_smoke_check_hooks(std::function<void()> widget_toolkit_probe = {});

// Runs the check and writes the report to `output_path` (its folders created as needed).
// Returns 0 when every component loaded and the system check ran, 1 when the check failed
// (the report says why), 2 when the report cannot be written. Never prints.
int run_packaged_smoke_check(const std::filesystem::path& output_path,
                             std::function<void()> widget_toolkit_probe = {});
int run_packaged_smoke_check(const std::filesystem::path& output_path,
                             const SmokeCheckHooks& hooks);

}  // namespace tovrin
