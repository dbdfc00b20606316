#include "vlm/gemma3/config.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace tovrin::vlm {
namespace {

using nlohmann::json;

[[noreturn]] void invalid(const std::string& what) {
  throw ValueError("Invalid Gemma 3 config.json: " + what);
}

void read_int(const json& obj, const char* section, const char* key, std::int64_t& out,
              std::int64_t minimum = 1) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_number_integer() &&
      !(it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>())) {
    invalid(std::string(section) + key + " must be an integer");
  }
  // A whole float such as 1e28 does not fit the integer type, and converting it would be
  // undefined: refuse it first. (An unsigned above the signed range converts to a negative
  // value, which the minimum refuses.)
  if (it->is_number_float() && std::fabs(it->get<double>()) >= 0x1p63) {
    invalid(std::string(section) + key + " is out of range");
  }
  const auto value = it->is_number_integer() ? it->get<std::int64_t>()
                                             : static_cast<std::int64_t>(it->get<double>());
  if (value < minimum) invalid(std::string(section) + key + " is out of range");
  out = value;
}

void read_double(const json& obj, const char* section, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_number()) invalid(std::string(section) + key + " must be a number");
  const double value = it->get<double>();
  if (!std::isfinite(value) || value <= 0) invalid(std::string(section) + key + " is out of range");
  out = value;
}

void expect_string(const json& obj, const char* section, const char* key, const char* wanted) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string() || it->get<std::string>() != wanted) {
    invalid(std::string(section) + key + " is not \"" + wanted + "\"");
  }
}

void expect_null(const json& obj, const char* section, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) {
    invalid(std::string(section) + key + " is not supported by this runtime");
  }
}

void finish_text(Gemma3TextConfig& t) {
  if (t.num_attention_heads % t.num_key_value_heads != 0) {
    invalid("num_attention_heads is not a multiple of num_key_value_heads");
  }
  if (t.head_dim % 2 != 0) invalid("head_dim must be even");
  if (t.sliding_layers.empty()) {
    t.sliding_layers.resize(static_cast<std::size_t>(t.num_hidden_layers));
    for (std::int64_t i = 0; i < t.num_hidden_layers; ++i) {
      t.sliding_layers[static_cast<std::size_t>(i)] = (i + 1) % t.sliding_window_pattern != 0;
    }
  }
}

void finish(Gemma3Config& c) {
  finish_text(c.text);
  const auto& v = c.vision;
  if (v.hidden_size % v.num_attention_heads != 0) {
    invalid("vision hidden_size is not a multiple of num_attention_heads");
  }
  if (v.image_size % v.patch_size != 0)
    invalid("vision image_size is not a multiple of patch_size");
  const auto side = pooled_side(c.mm_tokens_per_image);
  if (side * side != c.mm_tokens_per_image || v.grid() % side != 0) {
    invalid("mm_tokens_per_image does not pool the vision patch grid evenly");
  }
  if (c.image_token_index >= c.text.vocab_size)
    invalid("image_token_index is outside the vocabulary");
}

}  // namespace

std::int64_t Gemma3Config::tokens_per_side() const { return pooled_side(mm_tokens_per_image); }

Gemma3Config parse_gemma3_config(const std::string& json_text) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    invalid(std::string("not valid JSON (") + e.what() + ")");
  }
  if (!root.is_object()) invalid("the top level is not an object");
  auto type = root.find("model_type");
  if (type == root.end() || !type->is_string() || type->get<std::string>() != "gemma3") {
    invalid("model_type is not \"gemma3\"");
  }
  if (auto arch = root.find("architectures"); arch != root.end() && !arch->is_null()) {
    bool found = false;
    if (arch->is_array()) {
      for (const auto& a : *arch)
        found = found || (a.is_string() && a == "Gemma3ForConditionalGeneration");
    }
    if (!found) invalid("architectures does not name Gemma3ForConditionalGeneration");
  }

  Gemma3Config c;
  read_int(root, "", "mm_tokens_per_image", c.mm_tokens_per_image);
  read_int(root, "", "boi_token_index", c.boi_token_index, 0);
  read_int(root, "", "eoi_token_index", c.eoi_token_index, 0);
  read_int(root, "", "image_token_index", c.image_token_index, 0);
  if (auto eos = root.find("eos_token_id"); eos != root.end()) {
    if (eos->is_number_integer()) {
      c.eos_token_ids.push_back(eos->get<std::int64_t>());
    } else if (eos->is_array()) {
      for (const auto& e : *eos) {
        if (!e.is_number_integer()) invalid("eos_token_id must hold integers");
        c.eos_token_ids.push_back(e.get<std::int64_t>());
      }
    } else if (!eos->is_null()) {
      invalid("eos_token_id must be an integer or a list of integers");
    }
  }

  static const json empty = json::object();
  const json& tj = root.contains("text_config") ? root["text_config"] : empty;
  const json& vj = root.contains("vision_config") ? root["vision_config"] : empty;
  if (!tj.is_object()) invalid("text_config is not an object");
  if (!vj.is_object()) invalid("vision_config is not an object");

  auto& t = c.text;
  const char* ts = "text_config.";
  expect_string(tj, ts, "model_type", "gemma3_text");
  read_int(tj, ts, "vocab_size", t.vocab_size);
  read_int(tj, ts, "hidden_size", t.hidden_size);
  read_int(tj, ts, "intermediate_size", t.intermediate_size);
  read_int(tj, ts, "num_hidden_layers", t.num_hidden_layers);
  read_int(tj, ts, "num_attention_heads", t.num_attention_heads);
  read_int(tj, ts, "num_key_value_heads", t.num_key_value_heads);
  read_int(tj, ts, "head_dim", t.head_dim);
  read_double(tj, ts, "rms_norm_eps", t.rms_norm_eps);
  read_double(tj, ts, "rope_theta", t.rope_theta);
  read_double(tj, ts, "rope_local_base_freq", t.rope_local_base_freq);
  read_double(tj, ts, "query_pre_attn_scalar", t.query_pre_attn_scalar);
  read_int(tj, ts, "sliding_window", t.sliding_window);
  read_int(tj, ts, "sliding_window_pattern", t.sliding_window_pattern);
  expect_null(tj, ts, "final_logit_softcapping");
  expect_null(tj, ts, "attn_logit_softcapping");
  expect_string(tj, ts, "hidden_activation", "gelu_pytorch_tanh");
  if (auto it = tj.find("attention_bias"); it != tj.end() && *it == true) {
    invalid("text_config.attention_bias is not supported by this runtime");
  }
  if (auto it = tj.find("rope_scaling"); it != tj.end() && !it->is_null()) {
    if (!it->is_object()) invalid("text_config.rope_scaling is not an object");
    std::string kind;
    if (it->contains("rope_type") && (*it)["rope_type"].is_string()) {
      kind = (*it)["rope_type"].get<std::string>();
    } else if (it->contains("type") && (*it)["type"].is_string()) {
      kind = (*it)["type"].get<std::string>();
    }
    if (kind == "linear") {
      read_double(*it, "text_config.rope_scaling.", "factor", t.rope_scaling_factor);
    } else if (kind != "default") {
      invalid("text_config.rope_scaling type \"" + kind + "\" is not supported");
    }
  }
  if (auto it = tj.find("layer_types"); it != tj.end() && !it->is_null()) {
    if (!it->is_array() || static_cast<std::int64_t>(it->size()) != t.num_hidden_layers) {
      invalid("text_config.layer_types does not list every layer");
    }
    for (const auto& l : *it) {
      if (l == "sliding_attention") {
        t.sliding_layers.push_back(true);
      } else if (l == "full_attention") {
        t.sliding_layers.push_back(false);
      } else {
        invalid("text_config.layer_types holds an unknown layer type");
      }
    }
  }

  auto& v = c.vision;
  const char* vs = "vision_config.";
  expect_string(vj, vs, "model_type", "siglip_vision_model");
  expect_string(vj, vs, "hidden_act", "gelu_pytorch_tanh");
  read_int(vj, vs, "hidden_size", v.hidden_size);
  read_int(vj, vs, "intermediate_size", v.intermediate_size);
  read_int(vj, vs, "num_hidden_layers", v.num_hidden_layers);
  read_int(vj, vs, "num_attention_heads", v.num_attention_heads);
  read_int(vj, vs, "num_channels", v.num_channels);
  read_int(vj, vs, "image_size", v.image_size);
  read_int(vj, vs, "patch_size", v.patch_size);
  read_double(vj, vs, "layer_norm_eps", v.layer_norm_eps);
  if (auto it = vj.find("vision_use_head"); it != vj.end() && *it == true) {
    invalid("vision_config.vision_use_head is not supported by this runtime");
  }

  finish(c);
  return c;
}

Gemma3Config load_gemma3_config(const std::filesystem::path& config_json) {
  std::ifstream in(config_json, std::ios::binary);
  if (!in) throw NotFoundError("Cannot read " + config_json.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse_gemma3_config(text.str());
}

Gemma3Config gemma3_4b_config() {
  Gemma3Config c;
  c.text.hidden_size = 2560;
  c.text.intermediate_size = 10240;
  c.text.num_hidden_layers = 34;
  c.text.sliding_window = 1024;
  c.text.rope_scaling_factor = 8.0;
  c.vision.hidden_size = 1152;
  c.vision.intermediate_size = 4304;
  c.vision.num_hidden_layers = 27;
  c.vision.num_attention_heads = 16;
  c.vision.image_size = 896;
  c.vision.patch_size = 14;
  c.eos_token_ids = {1, 106};
  finish(c);
  return c;
}

}  // namespace tovrin::vlm
