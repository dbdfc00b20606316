#pragma once
// How Tovrin shows a path in reports, messages and errors.

#include <filesystem>
#include <string>
#include <string_view>

namespace tovrin {

// The path as UTF-8 text in the platform's own form (backslashes on Windows). On POSIX
// systems these are the path's bytes as they are.
std::string path_text(const std::filesystem::path& path);

// The path that UTF-8 text names (a report's field, a clip's name): path_text read back.
std::filesystem::path utf8_path(std::string_view text);

// The file name of the path that UTF-8 text names, as text ("cams/cam.mp4" -> "cam.mp4").
std::string file_name_text(std::string_view path);

}  // namespace tovrin
