// Writes a checkpoint of google/gemma-3-4b-it's shapes with random bfloat16 values into a
// model-hub cache, in the published layout: config.json, two safetensors shards with
// model.safetensors.index.json, the processor files and the tokenizer. Loading it exercises
// the runtime's real loading path at full size (memory-mapped shards, bfloat16 kept or
// quantised as the CPU precision asks) without the real weights.
//
//   random_checkpoint CACHE_ROOT TOKENIZER_DIR [--seed N]
//
// TOKENIZER_DIR holds tokenizer.json and tokenizer_config.json (scripts/fetch-test-data.sh
// fetches them). The snapshot goes to CACHE_ROOT/models--google--gemma-3-4b-it/snapshots/...,
// so HF_HUB_CACHE=CACHE_ROOT HF_HUB_OFFLINE=1 tovrin-scan ... uses it.

#include <ATen/ATen.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vlm/gemma3/model.h"
#include "vlm/gemma3/synthetic_weights.h"

namespace fs = std::filesystem;

namespace {

// The published config.json of the model (its own defaults fill the rest).
const char* const kConfig = R"({
  "architectures": ["Gemma3ForConditionalGeneration"],
  "boi_token_index": 255999, "eoi_token_index": 256000, "eos_token_id": [1, 106],
  "image_token_index": 262144, "initializer_range": 0.02, "mm_tokens_per_image": 256,
  "model_type": "gemma3",
  "text_config": {"hidden_size": 2560, "intermediate_size": 10240, "model_type": "gemma3_text",
    "num_hidden_layers": 34, "rope_scaling": {"factor": 8.0, "rope_type": "linear"},
    "sliding_window": 1024},
  "torch_dtype": "bfloat16",
  "vision_config": {"hidden_size": 1152, "image_size": 896, "intermediate_size": 4304,
    "model_type": "siglip_vision_model", "num_attention_heads": 16, "num_hidden_layers": 27,
    "patch_size": 14, "vision_use_head": false}
})";

const char* const kPreprocessor = R"({
  "do_normalize": true, "do_rescale": true, "do_resize": true,
  "image_mean": [0.5, 0.5, 0.5], "image_processor_type": "Gemma3ImageProcessor",
  "image_seq_length": 256, "image_std": [0.5, 0.5, 0.5], "processor_class": "Gemma3Processor",
  "resample": 2, "rescale_factor": 0.00392156862745098, "size": {"height": 896, "width": 896}
})";

const char* const kGeneration = R"({
  "bos_token_id": 2, "cache_implementation": "hybrid", "do_sample": true,
  "eos_token_id": [1, 106], "pad_token_id": 0, "top_k": 64, "top_p": 0.95
})";

// The names and shapes the network asks for, in order; hands out untouched memory.
class NameRecorder final : public tovrin::vlm::TensorSource {
 public:
  bool contains(const std::string&) const override { return true; }
  at::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape,
                 at::ScalarType dtype) const override {
    names.emplace_back(name, shape);
    return at::zeros(shape, at::TensorOptions(dtype));
  }
  mutable std::vector<std::pair<std::string, std::vector<std::int64_t>>> names;
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::int64_t numel(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (const auto s : shape) n *= s;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: random_checkpoint CACHE_ROOT TOKENIZER_DIR [--seed N]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path tokenizer = argv[2];
  const std::uint64_t seed = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const auto model = root / "models--google--gemma-3-4b-it";
  const auto snap = model / "snapshots" / commit;
  fs::create_directories(snap);
  fs::create_directories(model / "refs");
  write_text(model / "refs" / "main", commit);
  write_text(snap / "config.json", kConfig);
  write_text(snap / "preprocessor_config.json", kPreprocessor);
  write_text(snap / "generation_config.json", kGeneration);
  fs::copy_file(tokenizer / "tokenizer.json", snap / "tokenizer.json",
                fs::copy_options::overwrite_existing);
  fs::copy_file(tokenizer / "tokenizer_config.json", snap / "tokenizer_config.json",
                fs::copy_options::overwrite_existing);

  // Names and shapes, recorded by building the network once on zeros of the stored type.
  NameRecorder recorder;
  {
    tovrin::vlm::WeightOptions weights;
    weights.dtype = at::kBFloat16;
    const tovrin::vlm::Gemma3Model network(recorder,
                                           tovrin::vlm::parse_gemma3_config(kConfig), weights);
  }
  std::int64_t total = 0;
  for (const auto& [name, shape] : recorder.names) total += numel(shape) * 2;

  // Two shards of about half the bytes each, each tensor whole, as the published model.
  const tovrin::vlm::RandomTensorSource random(seed);
  nlohmann::json weight_map = nlohmann::json::object();
  std::size_t next = 0;
  for (int shard = 1; shard <= 2; ++shard) {
    const std::string file = "model-0000" + std::to_string(shard) + "-of-00002.safetensors";
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> part;
    std::int64_t bytes = 0;
    while (next < recorder.names.size() && (shard == 2 || bytes < total / 2)) {
      part.push_back(recorder.names[next]);
      bytes += numel(recorder.names[next].second) * 2;
      ++next;
    }
    nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
    std::int64_t offset = 0;
    for (const auto& [name, shape] : part) {
      const auto size = numel(shape) * 2;
      header[name] = {{"dtype", "BF16"}, {"shape", shape}, {"data_offsets", {offset, offset + size}}};
      offset += size;
      weight_map[name] = file;
    }
    auto text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream out(snap / file, std::ios::binary);
    const std::uint64_t n = text.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << text;
    for (const auto& [name, shape] : part) {
      const auto t = random.get(name, shape, at::kBFloat16).contiguous();
      out.write(static_cast<const char*>(t.data_ptr()), t.numel() * 2);
    }
    if (!out) throw std::runtime_error("cannot write " + (snap / file).string());
    std::printf("%s: %zu tensors, %.2f GB\n", file.c_str(), part.size(), double(offset) / 1e9);
  }
  nlohmann::json index = {{"metadata", {{"total_size", total}}}, {"weight_map", weight_map}};
  write_text(snap / "model.safetensors.index.json", index.dump(2));
  std::printf("snapshot: %s\n", snap.c_str());
  return 0;
}
