#pragma once
// A tiny Gemma 3 checkpoint with the real 262k vocabulary (so that the real tokenizer's ids
// fit) and random weights, laid out in a model-hub cache exactly like the real model:
// models--org--name/snapshots/<commit>/ with refs/main naming the commit.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vlm/gemma3/config.h"
#include "vlm/gemma3/model.h"
#include "vlm/gemma3/synthetic_weights.h"

namespace tovrin::testing {

namespace fs = std::filesystem;

// Where the Gemma 3 tokenizer files are fetched at test set-up (scripts/fetch-test-data.sh).
inline fs::path gemma3_tokenizer_dir() {
  return fs::path(TOVRIN_TEST_CACHE_DIR) / "gemma3-tokenizer";
}

inline bool have_gemma3_tokenizer() {
  return fs::exists(gemma3_tokenizer_dir() / "tokenizer.json");
}

inline const char* const kTinyFullVocabConfig = R"({
  "architectures": ["Gemma3ForConditionalGeneration"], "model_type": "gemma3",
  "mm_tokens_per_image": 4, "boi_token_index": 255999, "eoi_token_index": 256000,
  "image_token_index": 262144, "eos_token_id": [1, 106],
  "text_config": {"model_type": "gemma3_text", "hidden_size": 16, "intermediate_size": 32,
    "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 8,
    "query_pre_attn_scalar": 8, "sliding_window": 8,
    "rope_scaling": {"rope_type": "linear", "factor": 8.0}},
  "vision_config": {"model_type": "siglip_vision_model", "hidden_size": 16,
    "intermediate_size": 32, "num_attention_heads": 2, "num_hidden_layers": 1,
    "image_size": 28, "patch_size": 14, "vision_use_head": false}})";

inline void write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Records every tensor the network asks for, made at random, so that the set can be written
// out as a checkpoint.
class RecordingSource final : public vlm::TensorSource {
 public:
  explicit RecordingSource(std::uint64_t seed = 5) : random_(seed) {}
  bool contains(const std::string&) const override { return true; }
  at::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape,
                 at::ScalarType dtype) const override {
    auto t = random_.get(name, shape, at::kFloat);
    recorded.emplace_back(name, t);
    return t.to(dtype);
  }
  mutable std::vector<std::pair<std::string, at::Tensor>> recorded;

 private:
  vlm::RandomTensorSource random_;
};

// Float32 safetensors file of the given tensors, in order.
inline void write_safetensors(const fs::path& path,
                              const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
  std::int64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    const auto bytes = t.numel() * 4;
    header[name] = {
        {"dtype", "F32"}, {"shape", t.sizes().vec()}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  auto text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t n = text.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << text;
  for (const auto& [name, t] : tensors) {
    const auto c = t.contiguous();
    out.write(static_cast<const char*>(c.data_ptr()), c.numel() * 4);
  }
}

// An empty snapshot folder of `model_id` ("org/name") in the cache, named by refs/main.
inline fs::path make_snapshot(const fs::path& cache_root, const std::string& model_id) {
  std::string folder = "models--" + model_id;
  for (std::size_t pos = folder.find('/'); pos != std::string::npos; pos = folder.find('/')) {
    folder.replace(pos, 1, "--");
  }
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const auto model = cache_root / folder;
  const auto snap = model / "snapshots" / commit;
  fs::create_directories(snap);
  fs::create_directories(model / "refs");
  write_text_file(model / "refs" / "main", commit);
  return snap;
}

// The processor files, the fetched tokenizer and the tiny full-vocabulary model with random
// weights. Callers skip when have_gemma3_tokenizer() is false.
inline fs::path make_tiny_gemma_snapshot(const fs::path& cache_root, const std::string& model_id,
                                         std::uint64_t seed = 5) {
  const auto snap = make_snapshot(cache_root, model_id);
  fs::copy_file(gemma3_tokenizer_dir() / "tokenizer.json", snap / "tokenizer.json");
  fs::copy_file(gemma3_tokenizer_dir() / "tokenizer_config.json", snap / "tokenizer_config.json");
  write_text_file(snap / "preprocessor_config.json",
                  R"({"do_normalize": true, "do_rescale": true, "do_resize": true,
                   "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
                   "image_seq_length": 4, "resample": 2, "rescale_factor": 0.00392156862745098,
                   "size": {"height": 28, "width": 28}})");
  write_text_file(snap / "generation_config.json",
                  R"({"eos_token_id": [1, 106], "do_sample": true})");
  write_text_file(snap / "config.json", kTinyFullVocabConfig);
  RecordingSource source(seed);
  vlm::Gemma3Model(source, vlm::parse_gemma3_config(kTinyFullVocabConfig));
  write_safetensors(snap / "model.safetensors", source.recorded);
  return snap;
}

}  // namespace tovrin::testing
