#include "vlm/gemma3/text_model.h"

#include <cmath>

#include "util/errors.h"
#include "vlm/ops/activations.h"
#include "vlm/ops/attention.h"
#include "vlm/ops/norms.h"
#include "vlm/ops/parallel_products.h"

namespace tovrin::vlm {
namespace {

const std::string kPrefix = "language_model.model.";

at::Tensor inverse_frequencies(std::int64_t head_dim, double base, double factor) {
  auto exponents =
      at::arange(0, head_dim, 2, at::kLong).to(at::kFloat) / static_cast<float>(head_dim);
  auto inv = at::pow(base, exponents).reciprocal_();
  if (factor != 1.0) inv.div_(factor);
  return inv;
}

at::Tensor rotate_half_apply(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  // Pairs are (j, j + head_dim / 2): rotate_half(x) = [-x2, x1].
  const auto half = x.size(-1) / 2;
  auto rotated = at::cat({x.narrow(-1, half, half).neg(), x.narrow(-1, 0, half)}, -1);
  return x * cos + rotated.mul_(sin);
}

// Additive mask [T, T]: causal, within the window on sliding layers, and both ways among
// the tokens of one image.
at::Tensor prefill_mask(const at::Tensor& groups, std::int64_t window, at::ScalarType dtype) {
  const auto t = groups.size(0);
  auto pos = at::arange(t, at::kLong);
  auto qi = pos.unsqueeze(1);
  auto kj = pos.unsqueeze(0);
  auto allowed = kj.le(qi);
  if (window > 0) allowed = allowed.logical_and((qi - kj).lt(window));
  auto g = groups.to(at::kLong).cpu();
  auto same_image = g.unsqueeze(1).ge(0).logical_and(g.unsqueeze(1).eq(g.unsqueeze(0)));
  allowed = allowed.logical_or(same_image);
  auto mask = at::zeros({t, t}, at::TensorOptions(dtype));
  mask.masked_fill_(allowed.logical_not(), -std::numeric_limits<float>::infinity());
  return mask;
}

}  // namespace

Gemma3TextModel::Gemma3TextModel(const TensorSource& source, const Gemma3TextConfig& config,
                                 const WeightOptions& options)
    : config_(config), options_(options) {
  const auto h = config.hidden_size;
  const auto hd = config.head_dim;
  const auto nh = config.num_attention_heads;
  const auto nkv = config.num_key_value_heads;
  const auto f = config.intermediate_size;
  WeightOptions dense = options;
  dense.nf4 = false;
  embed_tokens_ = Linear::load(source, kPrefix + "embed_tokens", config.vocab_size, h, false, dense);
  // sqrt(hidden) rounded once to float32, as the reference computes it in float32; in a
  // 16-bit compute type the reference rounds it to that type before it multiplies (50.5, not
  // 50.596, for the real model), which moves every text embedding by up to 0.2%.
  embed_scale_ = static_cast<float>(std::sqrt(static_cast<double>(h)));
  if (options.dtype == at::kBFloat16) embed_scale_ = static_cast<float>(c10::BFloat16(embed_scale_));
  if (options.dtype == at::kHalf) embed_scale_ = static_cast<float>(c10::Half(embed_scale_));
  auto norm = [&](const std::string& name, std::int64_t size) {
    return gemma_norm_scale(load_dense(source, name, {size}, dense)).to(options.device);
  };
  layers_.reserve(static_cast<std::size_t>(config.num_hidden_layers));
  for (std::int64_t i = 0; i < config.num_hidden_layers; ++i) {
    const auto lp = kPrefix + "layers." + std::to_string(i) + ".";
    Layer l;
    l.sliding = config.is_sliding(i);
    l.input_norm = norm(lp + "input_layernorm.weight", h);
    l.post_attention_norm = norm(lp + "post_attention_layernorm.weight", h);
    l.pre_feedforward_norm = norm(lp + "pre_feedforward_layernorm.weight", h);
    l.post_feedforward_norm = norm(lp + "post_feedforward_layernorm.weight", h);
    l.q_norm = norm(lp + "self_attn.q_norm.weight", hd);
    l.k_norm = norm(lp + "self_attn.k_norm.weight", hd);
    l.q = Linear::load(source, lp + "self_attn.q_proj", nh * hd, h, false, options);
    l.k = Linear::load(source, lp + "self_attn.k_proj", nkv * hd, h, false, options);
    l.v = Linear::load(source, lp + "self_attn.v_proj", nkv * hd, h, false, options);
    l.o = Linear::load(source, lp + "self_attn.o_proj", h, nh * hd, false, options);
    l.gate = Linear::load(source, lp + "mlp.gate_proj", f, h, false, options);
    l.up = Linear::load(source, lp + "mlp.up_proj", f, h, false, options);
    l.down = Linear::load(source, lp + "mlp.down_proj", h, f, false, options);
    layers_.push_back(std::move(l));
  }
  final_norm_ = norm(kPrefix + "norm.weight", h);
  inv_freq_local_ = inverse_frequencies(hd, config.rope_local_base_freq, 1.0);
  inv_freq_global_ = inverse_frequencies(hd, config.rope_theta, config.rope_scaling_factor);
}

KvCache Gemma3TextModel::make_cache(std::int64_t capacity) const {
  return KvCache(config_, capacity, options_.dtype, options_.device);
}

std::int64_t Gemma3TextModel::weight_bytes() const {
  std::int64_t total = embed_tokens_.weight_bytes();
  for (const auto& l : layers_) {
    total += l.q.weight_bytes() + l.k.weight_bytes() + l.v.weight_bytes() + l.o.weight_bytes() +
             l.gate.weight_bytes() + l.up.weight_bytes() + l.down.weight_bytes();
    total += 4 * (4 * config_.hidden_size + 2 * config_.head_dim);
  }
  return total + 4 * config_.hidden_size;
}

double Gemma3TextModel::prefill_flops(std::int64_t tokens) const {
  const double t = static_cast<double>(tokens);
  const double h = static_cast<double>(config_.hidden_size);
  const double qd = static_cast<double>(config_.num_attention_heads * config_.head_dim);
  const double kvd = static_cast<double>(config_.num_key_value_heads * config_.head_dim);
  const double f = static_cast<double>(config_.intermediate_size);
  const double per_token = 2.0 * (h * qd * 2 + h * kvd * 2 + 3 * h * f);
  double attention = 0;
  for (const auto& l : layers_) {
    const double keys =
        l.sliding ? std::min<double>(t, static_cast<double>(config_.sliding_window)) : t;
    attention += 2.0 * 2.0 * t * keys * qd;  // causal halves it, the image block adds a little
  }
  const double logits = 2.0 * h * static_cast<double>(config_.vocab_size);
  return per_token * t * static_cast<double>(config_.num_hidden_layers) + attention / 2 + logits;
}

at::Tensor Gemma3TextModel::embed(const at::Tensor& ids) const {
  at::NoGradGuard no_grad;
  auto idx = ids.reshape({-1}).to(at::kLong);
  if (idx.numel() > 0 && (idx.min().item<std::int64_t>() < 0 ||
                          idx.max().item<std::int64_t>() >= config_.vocab_size)) {
    throw ValueError("Token id outside the model's vocabulary");
  }
  return embed_tokens_.rows(idx).to(options_.device).mul_(embed_scale_);
}

Gemma3TextModel::Rotary Gemma3TextModel::rotary(const at::Tensor& positions, bool sliding) const {
  const auto& inv = sliding ? inv_freq_local_ : inv_freq_global_;
  auto freqs = positions.to(at::kFloat).unsqueeze(1) * inv.unsqueeze(0);
  auto emb = at::cat({freqs, freqs}, -1).unsqueeze(1);
  const auto opts = at::TensorOptions(options_.dtype).device(options_.device);
  return {emb.cos().to(opts), emb.sin().to(opts)};
}

at::Tensor Gemma3TextModel::attend(std::int64_t index, const Layer& layer, const at::Tensor& h,
                                   const Rotary& rot, const at::Tensor& mask,
                                   KvCache& cache) const {
  const auto t = h.size(0);
  const auto nh = config_.num_attention_heads;
  const auto nkv = config_.num_key_value_heads;
  const auto hd = config_.head_dim;
  const auto rep = nh / nkv;
  const auto eps = config_.rms_norm_eps;
  auto q = gemma_rms_norm(layer.q(h).view({t, nh, hd}), layer.q_norm, eps);
  auto k = gemma_rms_norm(layer.k(h).view({t, nkv, hd}), layer.k_norm, eps);
  auto v = layer.v(h).view({t, nkv, hd});
  q = rotate_half_apply(q, rot.cos, rot.sin);
  k = rotate_half_apply(k, rot.cos, rot.sin);
  // [heads, T, hd]; query head j belongs to kv head j / rep, so grouping the heads of one kv
  // head gives [kv heads, rep * T, hd] without repeating keys.
  auto qg = q.permute({1, 0, 2}).contiguous().view({nkv, rep * t, hd});
  auto kt = k.permute({1, 0, 2});
  auto vt = v.permute({1, 0, 2});
  const auto start = cache.length();
  cache.store(index, kt, vt);
  at::Tensor keys, values;
  if (start == 0) {
    keys = kt;
    values = vt;
  } else {
    const auto live = cache.live_slots(index, start);
    auto& entry = cache.layer(index);
    keys = entry.keys.narrow(1, 0, live);
    values = entry.values.narrow(1, 0, live);
  }
  auto out =
      grouped_attention(qg, keys, values, mask, rep, 1.0 / std::sqrt(config_.query_pre_attn_scalar));
  out = out.view({nh, t, hd}).permute({1, 0, 2}).reshape({t, nh * hd});
  return layer.o(out);
}

at::Tensor Gemma3TextModel::forward(const at::Tensor& embeds, const at::Tensor& image_groups,
                                    KvCache& cache, std::vector<at::Tensor>* layer_outputs) const {
  at::NoGradGuard no_grad;
  const auto t = embeds.size(0);
  const auto start = cache.length();
  if (start > 0 && t != 1) throw RuntimeError("Decoding steps take one token at a time");
  if (image_groups.numel() != t) throw ValueError("One image group per token is needed");
  const auto positions = at::arange(start, start + t, at::kLong);
  const auto local = rotary(positions, true);
  const auto global = rotary(positions, false);
  at::Tensor local_mask, global_mask;
  if (start == 0) {
    local_mask =
        prefill_mask(image_groups, config_.sliding_window, options_.dtype).to(options_.device);
    global_mask = prefill_mask(image_groups, 0, options_.dtype).to(options_.device);
  }
  const auto eps = config_.rms_norm_eps;
  // The residual stream is updated in place: always a copy, never the caller's tensor.
  const auto stream = at::TensorOptions(options_.dtype).device(options_.device);
  auto x = embeds.to(stream, /*non_blocking=*/false, /*copy=*/true).contiguous();
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const auto& l = layers_[i];
    auto h = gemma_rms_norm(x, l.input_norm, eps);
    auto a = attend(static_cast<std::int64_t>(i), l, h, l.sliding ? local : global,
                    l.sliding ? local_mask : global_mask, cache);
    x.add_(gemma_rms_norm(a, l.post_attention_norm, eps));
    h = gemma_rms_norm(x, l.pre_feedforward_norm, eps);
    auto gate = l.gate(h);
    gelu_tanh_(gate);
    gate.mul_(l.up(h));
    h.reset();
    x.add_(gemma_rms_norm(l.down(gate), l.post_feedforward_norm, eps));
    if (layer_outputs) layer_outputs->push_back(x.clone());
  }
  cache.advance(t);
  return gemma_rms_norm(x, final_norm_, eps);
}

at::Tensor Gemma3TextModel::logits(const at::Tensor& normed) const {
  at::NoGradGuard no_grad;
  return embed_tokens_(normed);
}

}  // namespace tovrin::vlm
