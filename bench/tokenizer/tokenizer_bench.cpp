// How long loading tokenizer.json and encoding the frame question take, next to what the
// same machine needs to read the file's bytes and to parse it into a plain JSON tree.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tovrin/model/inference.h"
#include "vlm/text/chat_template.h"
#include "vlm/text/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path path = argc > 1 ? argv[1] : TOVRIN_BENCH_TOKENIZER;
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "%s is missing; run scripts/fetch-test-data.sh build/test-cache\n",
                 path.c_str());
    return 2;
  }
  std::string bytes;
  const double read_ms = best_ms(3, [&] {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  std::size_t members = 0;
  const double tree_ms = best_ms(1, [&] { members = nlohmann::json::parse(bytes).size(); });
  std::optional<tovrin::vlm::Tokenizer> tok;
  const double load_ms = best_ms(3, [&] { tok.emplace(tovrin::vlm::Tokenizer::from_file(path)); });

  const std::string text =
      tovrin::vlm::expand_image_tokens(tovrin::vlm::render_chat_prompt(tovrin::PROMPT));
  std::size_t n = 0;
  const int reps = 200;
  const double encode_ms = best_ms(5, [&] {
    for (int i = 0; i < reps; ++i) n = tok->encode(text).size();
  });
  const std::vector<std::int64_t> ids = tok->encode(text);
  const double decode_ms = best_ms(5, [&] {
    for (int i = 0; i < reps; ++i) (void)tok->decode(ids, true);
  });

  std::printf("tokenizer.json: %.1f MB, %zu top-level members\n",
              static_cast<double>(bytes.size()) / 1e6, members);
  std::printf("read bytes        %8.1f ms\n", read_ms);
  std::printf("JSON tree parse   %8.1f ms  (nlohmann::json::parse, for comparison)\n", tree_ms);
  std::printf("Tokenizer load    %8.1f ms  (%.1fx the byte read, %.2fx the tree parse)\n", load_ms,
              load_ms / read_ms, load_ms / tree_ms);
  std::printf("encode prompt     %8.1f us  (%zu tokens, %.2f us/token)\n", encode_ms * 1e3 / reps,
              n, encode_ms * 1e3 / reps / static_cast<double>(n));
  std::printf("decode prompt     %8.1f us\n", decode_ms * 1e3 / reps);
  return 0;
}
