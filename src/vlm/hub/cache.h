#pragma once
// The model hub's local cache layout, shared by every tool that uses the hub:
//
//   <root>/models--<org>--<name>/
//     blobs/<etag>                     file contents, named by the hub's ETag
//     snapshots/<commit>/<file>        links (or copies) into blobs, one folder per commit
//     refs/<revision>                  the commit a revision (e.g. "main") resolved to
//
// Plain C++: no LibTorch here, so the readiness checks can use it cheaply.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::vlm::hub {

// The cache folder, first match wins, environment read at every call: HF_HUB_CACHE (set and
// not empty) unchanged; HF_HOME (set and not empty) joined with "hub"; otherwise the user's
// home folder joined with ".cache", "huggingface", "hub".
std::filesystem::path huggingface_cache_root();

// The value of an environment variable that is set and not empty.
std::optional<std::string> non_empty_env(const char* name);

// The user's home folder (HOME, else the password database; USERPROFILE on Windows).
std::filesystem::path home_folder();

// "models--" followed by the model id with every "/" replaced by "--":
// "google/gemma-3-4b-it" -> "models--google--gemma-3-4b-it".
std::string model_folder_name(std::string_view model_id);

// <root>/models--org--name.
std::filesystem::path model_folder(const std::filesystem::path& cache_root,
                                   std::string_view model_id);

// A snapshot folder the runtime can use: "config.json" directly in it and at least one
// "*.safetensors" (or, failing that, "*.bin") entry anywhere below it, not descending
// into linked sub-folders. File-system failures count as "no".
bool snapshot_qualifies(const std::filesystem::path& snapshot);

// True for text usable as one path component inside the cache: not empty, not "." or
// "..", no "/" or "\\" and no NUL. Revision names, commit hashes and ETags read from disk
// or from the network pass through this before they become folder names.
bool is_safe_path_component(std::string_view text);

// The snapshot folder of `model_id` for `revision`: the commit named by refs/<revision>
// when its snapshot qualifies; otherwise the qualifying snapshot whose folder name sorts
// first, so that the choice does not depend on directory listing order. Absent when
// nothing qualifies. Never throws for a missing or unreadable cache.
std::optional<std::filesystem::path> find_cached_snapshot(
    std::string_view model_id, const std::optional<std::filesystem::path>& cache_root = {},
    std::string_view revision = "main");

}  // namespace tovrin::vlm::hub
