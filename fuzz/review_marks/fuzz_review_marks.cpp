// A review marks file lies in a folder that is moved, zipped and edited by hand: reading any
// bytes either fails with ValueError in one line or gives marks whose text reads back to the
// same marks, byte for byte the second time round.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovrin/review/review_marks.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tovrin::ReviewMarks marks;
  try {
    marks = tovrin::ReviewMarks::parse(text, "review_marks.json");
  } catch (const tovrin::ValueError& e) {
    if (std::string_view(e.what()).find('\n') != std::string_view::npos) std::abort();
    return 0;
  }
  const std::string written = marks.text();
  const tovrin::ReviewMarks again = tovrin::ReviewMarks::parse(written, "again");
  if (again.text() != written || again.all() != marks.all()) std::abort();
  return 0;
}
