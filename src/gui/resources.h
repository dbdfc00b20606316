#pragma once
// Finding the program's own files, and its taskbar identity.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovrin {

// The folder that holds "assets": beside the program when it was installed with its
// assets, else the top of the source tree it was built from. Never the working directory.
std::filesystem::path resource_root();

// `relative_path` uses forward slashes ("assets/tovrin.ico"). Does not test existence.
std::filesystem::path resource_path(
    std::string_view relative_path,
    const std::optional<std::filesystem::path>& bundle_root = std::nullopt);

// The taskbar identity "Tovrin.Tovrin.0.1.0"; false off Windows or when the call fails.
bool set_windows_app_user_model_id(std::string_view app_id);

inline constexpr std::string_view APP_USER_MODEL_ID = "Tovrin.Tovrin.0.1.0";

}  // namespace tovrin
