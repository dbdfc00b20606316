#include "vlm/gemma3/model.h"

#include <algorithm>

#include "util/errors.h"

namespace tovrin::vlm {

at::Tensor image_groups(const at::Tensor& ids, std::int64_t image_token_id) {
  auto flat = ids.reshape({-1}).to(at::kLong).cpu().contiguous();
  auto groups = at::full({flat.numel()}, -1, at::kLong);
  const auto* in = flat.data_ptr<std::int64_t>();
  auto* out = groups.data_ptr<std::int64_t>();
  std::int64_t current = -1;
  bool previous = false;
  for (std::int64_t i = 0; i < flat.numel(); ++i) {
    const bool image = in[i] == image_token_id;
    if (image && !previous) ++current;
    if (image) out[i] = current;
    previous = image;
  }
  return groups;
}

Gemma3Model::Gemma3Model(const TensorSource& source, const Gemma3Config& config,
                         const WeightOptions& options)
    : config_(config),
      options_(options),
      vision_(source, config.vision, options.for_vision()),
      projector_(source, config.vision, config.mm_tokens_per_image, config.text.hidden_size,
                 options.for_vision()),
      text_(source, config.text, options) {}

std::int64_t Gemma3Model::weight_bytes() const {
  return vision_.weight_bytes() + projector_.weight_bytes() + text_.weight_bytes();
}

at::Tensor Gemma3Model::image_features(const at::Tensor& pixel_values) const {
  auto feats = projector_.forward(vision_.forward(pixel_values.to(options_.device)));
  return feats.reshape({-1, feats.size(-1)});
}

at::Tensor Gemma3Model::merge_embeddings(const at::Tensor& ids, const at::Tensor& features) const {
  at::NoGradGuard no_grad;
  auto flat = ids.reshape({-1}).to(at::kLong);
  auto embeds = text_.embed(flat);
  auto positions = flat.eq(config_.image_token_index).nonzero().reshape({-1});
  const auto rows = features.defined() ? features.size(0) : 0;
  if (positions.numel() != rows) {
    throw ValueError("The prompt holds " + std::to_string(positions.numel()) +
                     " image tokens but the images give " + std::to_string(rows));
  }
  // The image's soft tokens go in unscaled; only text embeddings carry sqrt(hidden).
  if (rows > 0) embeds.index_copy_(0, positions.to(embeds.device()), features.to(embeds.dtype()));
  return embeds;
}

std::vector<std::int64_t> Gemma3Model::generate(const at::Tensor& ids,
                                                const at::Tensor& pixel_values,
                                                const GenerationOptions& options) const {
  at::NoGradGuard no_grad;
  auto flat = ids.reshape({-1}).to(at::kLong).cpu();
  const auto prompt = flat.numel();
  if (prompt == 0) throw ValueError("The prompt is empty");
  at::Tensor features;
  if (pixel_values.defined() && pixel_values.numel() > 0) features = image_features(pixel_values);
  auto embeds = merge_embeddings(flat, features);
  const auto max_new = std::max<std::int64_t>(0, options.max_new_tokens);
  std::vector<std::int64_t> tokens;
  if (max_new == 0) return tokens;
  auto cache = text_.make_cache(prompt + max_new);
  auto groups = image_groups(flat, config_.image_token_index);
  auto hidden = text_.forward(embeds, groups, cache);
  embeds.reset();
  auto logits = text_.logits(hidden.narrow(0, prompt - 1, 1));
  const auto text_group = at::full({1}, -1, at::kLong);
  while (true) {
    auto row = logits[0];
    if (options.step_logits) options.step_logits->push_back(row.to(at::kFloat).cpu());
    const auto next = row.argmax().item<std::int64_t>();
    tokens.push_back(next);
    const bool stop =
        std::find(options.stop_ids.begin(), options.stop_ids.end(), next) != options.stop_ids.end();
    if (stop || static_cast<std::int64_t>(tokens.size()) >= max_new) break;
    auto step = text_.embed(at::full({1}, next, at::kLong));
    logits = text_.logits(text_.forward(step, text_group, cache));
  }
  return tokens;
}

}  // namespace tovrin::vlm
