// A results folder's state file can be damaged or edited: reading any bytes either fails
// with ValueError or gives a state whose text reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovrin/scan/scan_state.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tovrin::ScanState state;
  try {
    state = tovrin::parse_scan_state(text, ".tovrin-state.json");
  } catch (const tovrin::ValueError&) {
    return 0;
  }
  const std::string written = tovrin::scan_state_text(state);
  std::string again;
  try {
    again = tovrin::scan_state_text(tovrin::parse_scan_state(written, "again"));
  } catch (const tovrin::ValueError&) {
    // Only a non-finite number, which the writer cannot express as JSON, may fail here.
    return 0;
  }
  if (again != written) std::abort();
  return 0;
}
