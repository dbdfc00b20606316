// settings.json can be edited by hand or damaged: loading any bytes must give a valid record
// (defaults where a value is unusable) that saves to text and loads back unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tovrin/desktop/gui_support.h"

namespace {

std::filesystem::path scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("tovrin-fuzz-settings-" + std::to_string(::getpid()) + ".json");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const tovrin::GuiPreferences loaded = tovrin::load_preferences(path);
  const std::string text = tovrin::preferences_text(loaded);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (tovrin::preferences_text(tovrin::load_preferences(path)) != text) std::abort();
  return 0;
}
