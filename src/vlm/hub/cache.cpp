#include "vlm/hub/cache.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace tovrin::vlm::hub {
namespace fs = std::filesystem;

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

namespace {

bool name_ends_with(const fs::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
#ifdef _WIN32
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
  return name.size() >= suffix.size() &&
         std::string_view(name).substr(name.size() - suffix.size()) == suffix;
}

// True when an entry below `folder` ends with `suffix`; linked sub-folders are not entered.
bool has_entry_below(const fs::path& folder, std::string_view suffix) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return false;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (name_ends_with(it->path(), suffix)) return true;
  }
  return false;
}

}  // namespace

fs::path home_folder() {
#ifdef _WIN32
  if (auto profile = non_empty_env("USERPROFILE")) return fs::path(*profile);
  return fs::path(".");
#else
  if (auto home = non_empty_env("HOME")) return fs::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    return fs::path(result->pw_dir);
  }
  return fs::path(".");
#endif
}

fs::path huggingface_cache_root() {
  if (auto cache = non_empty_env("HF_HUB_CACHE")) return fs::path(*cache);
  if (auto home = non_empty_env("HF_HOME")) return fs::path(*home) / "hub";
  return home_folder() / ".cache" / "huggingface" / "hub";
}

std::string model_folder_name(std::string_view model_id) {
  std::string name = "models--";
  for (char c : model_id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

fs::path model_folder(const fs::path& cache_root, std::string_view model_id) {
  return cache_root / model_folder_name(model_id);
}

bool snapshot_qualifies(const fs::path& snapshot) {
  std::error_code ec;
  if (!fs::is_directory(snapshot, ec) || ec) return false;
  if (!fs::exists(snapshot / "config.json", ec) || ec) return false;
  return has_entry_below(snapshot, ".safetensors") || has_entry_below(snapshot, ".bin");
}

bool is_safe_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return text.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

std::optional<fs::path> find_cached_snapshot(std::string_view model_id,
                                             const std::optional<fs::path>& cache_root,
                                             std::string_view revision) {
  const fs::path root = cache_root ? *cache_root : huggingface_cache_root();
  const fs::path folder = model_folder(root, model_id);
  const fs::path snapshots = folder / "snapshots";

  if (is_safe_path_component(revision)) {
    std::ifstream ref(folder / "refs" / std::string(revision), std::ios::binary);
    std::string commit;
    if (ref && std::getline(ref, commit)) {
      while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' ')) commit.pop_back();
      if (is_safe_path_component(commit) && snapshot_qualifies(snapshots / commit)) {
        return snapshots / commit;
      }
    }
  }

  std::error_code ec;
  std::vector<fs::path> candidates;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());
  for (const fs::path& candidate : candidates) {
    if (snapshot_qualifies(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tovrin::vlm::hub
