#pragma once
// Architecture of a Gemma 3 vision-language checkpoint, read from its config.json. The
// published config.json states only a handful of text-model keys; every key it leaves out
// takes the architecture's default, so that the real file and the tiny test models read the
// same way.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vlm/vision/config.h"

namespace tovrin::vlm {

struct Gemma3TextConfig {
  std::int64_t vocab_size = 262208;
  std::int64_t hidden_size = 2304;
  std::int64_t intermediate_size = 9216;
  std::int64_t num_hidden_layers = 26;
  std::int64_t num_attention_heads = 8;
  std::int64_t num_key_value_heads = 4;
  std::int64_t head_dim = 256;
  double rms_norm_eps = 1e-6;
  double rope_theta = 1'000'000.0;
  double rope_local_base_freq = 10'000.0;
  // Linear position scaling of the global layers' rotary table (1 = none).
  double rope_scaling_factor = 1.0;
  double query_pre_attn_scalar = 256;
  std::int64_t sliding_window = 4096;
  std::int64_t sliding_window_pattern = 6;
  // One entry per layer: true for a sliding-window (local) layer.
  std::vector<bool> sliding_layers;

  bool is_sliding(std::int64_t layer) const { return sliding_layers.at(layer); }
};

struct Gemma3Config {
  Gemma3TextConfig text;
  SiglipVisionConfig vision;
  std::int64_t mm_tokens_per_image = 256;
  std::int64_t boi_token_index = 255999;
  std::int64_t eoi_token_index = 256000;
  std::int64_t image_token_index = 262144;
  std::vector<std::int64_t> eos_token_ids;

  // Side of the pooled token grid.
  std::int64_t tokens_per_side() const;
};

// Parses a config.json text. Throws ValueError for anything that is not a Gemma 3
// vision-language configuration or holds values the network cannot use.
Gemma3Config parse_gemma3_config(const std::string& json_text);
Gemma3Config load_gemma3_config(const std::filesystem::path& config_json);

// The architecture of google/gemma-3-4b-it (what its config.json amounts to).
Gemma3Config gemma3_4b_config();

}  // namespace tovrin::vlm
