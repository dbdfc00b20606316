#pragma once
// The Gemma 3 text decoder: scaled token embeddings, decoder layers with sandwich norms,
// q/k norms, rotary positions (a local table for sliding-window layers, a scaled global one
// for the others), grouped-query attention scaled by query_pre_attn_scalar, a tanh-GeGLU
// MLP, a final norm and logits through the tied embedding.
//
// In bfloat16 (WeightOptions::dtype) it rounds where the reference model rounds when run in
// bfloat16, so its answers stay those of that model:
// - weights stay as the checkpoint stores them; products take bfloat16 operands, sum in
//   float32 and round each result once (ops/bf16_linear.h);
// - RMS norms compute in float32 from the bfloat16 input and round once, after (1 + w);
// - the rotary tables are computed in float32 and rounded to bfloat16, then applied in
//   bfloat16 (x cos + rotate(x) sin, each step rounded);
// - residual adds, the GeGLU product and the KV cache are bfloat16, as in the reference;
// - sqrt(hidden) is rounded to bfloat16 before it scales the embeddings (50.5, not 50.596);
// - attention scales, masks and normalises scores as ops/attention.h describes;
// - logits are bfloat16 and the greedy choice is their first maximum.

#include <ATen/ATen.h>

#include <vector>

#include "vlm/gemma3/config.h"
#include "vlm/gemma3/kv_cache.h"
#include "vlm/quant/linear.h"
#include "vlm/weights/tensor_source.h"

namespace tovrin::vlm {

class Gemma3TextModel {
 public:
  Gemma3TextModel(const TensorSource& source, const Gemma3TextConfig& config,
                  const WeightOptions& options);

  const Gemma3TextConfig& config() const { return config_; }

  // Token embeddings [T, H] multiplied by sqrt(hidden_size).
  at::Tensor embed(const at::Tensor& ids) const;

  // Runs the positions cache.length() .. cache.length() + T - 1 given by `embeds` [T, H] and
  // stores their keys and values. `image_groups` [T] (int64) is -1 for a text token and the
  // image's number for an image token: tokens of one image attend to each other both ways.
  // With a non-empty cache only single text tokens may follow (decoding steps).
  // Returns the hidden states after the final norm [T, H]; `layer_outputs` receives the
  // residual stream after each layer when given.
  at::Tensor forward(const at::Tensor& embeds, const at::Tensor& image_groups, KvCache& cache,
                     std::vector<at::Tensor>* layer_outputs = nullptr) const;

  // Logits [T, vocab] through the tied embedding.
  at::Tensor logits(const at::Tensor& normed) const;

  KvCache make_cache(std::int64_t capacity) const;

  std::int64_t weight_bytes() const;
  // Multiply-adds times two for T prompt tokens with logits for the last one only.
  double prefill_flops(std::int64_t tokens) const;

 private:
  struct Layer {
    at::Tensor input_norm, post_attention_norm, pre_feedforward_norm, post_feedforward_norm;
    at::Tensor q_norm, k_norm;
    Linear q, k, v, o, gate, up, down;
    bool sliding = false;
  };
  struct Rotary {
    at::Tensor cos, sin;  // [T, 1, head dim]
  };
  Rotary rotary(const at::Tensor& positions, bool sliding) const;
  at::Tensor attend(std::int64_t index, const Layer& layer, const at::Tensor& h,
                    const Rotary& rotary, const at::Tensor& mask, KvCache& cache) const;

  Gemma3TextConfig config_;
  WeightOptions options_;
  Linear embed_tokens_;  // [vocab, H], also the output projection
  float embed_scale_;
  std::vector<Layer> layers_;
  at::Tensor final_norm_;
  at::Tensor inv_freq_local_, inv_freq_global_;
};

}  // namespace tovrin::vlm
