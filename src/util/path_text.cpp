#include "util/path_text.h"

namespace tovrin {

std::string path_text(const std::filesystem::path& path) {
  std::filesystem::path native = path;
  native.make_preferred();
  const std::u8string text = native.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string file_name_text(std::string_view path) { return path_text(utf8_path(path).filename()); }

}  // namespace tovrin
