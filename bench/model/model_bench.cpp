// Gemma 3 at the real google/gemma-3-4b-it shapes with random weights made in memory: times
// the vision tower, the text prefill for the real prompt length and the decoding steps, and
// measures in the same process the machine's matrix-product rate (float32 and bfloat16) and
// read bandwidth, so that each stage is reported as a fraction of its own limit.
//
//   model_bench [--precision LIST] [--vision-layers N] [--text-layers N]
//               [--prompt-tokens N] [--decode-tokens N] [--huge-pages 0|1]
//               [--attention auto|own|onednn] [--threads N] [--decode-threads N]
//               [--single-thread 0|1]
//
// --threads runs on N threads (default: every processor of the affinity mask, as the runtime
// does); the limits are measured on the same threads. Decoding runs on the team the runtime
// measures at load unless --decode-threads names one. With --single-thread 1 (the default)
// every stage is timed once more on one thread of the same model, and each stage's parallel
// efficiency is printed: its rate against the one-thread rate times the threads, beside its
// rate against the limit of the same thread count.
//
// LIST is a comma-separated list of float32, bfloat16, int8 and wide32 (float32 weights
// widened at load, as the runtime used to keep them), or "all" (every one this processor
// runs as itself: bfloat16 only where it is native) or "both" (float32,bfloat16). Each runs
// as the runtime plans it (cpu_precision_plan.h), one model at a time in one process, and the
// per-frame times are compared at the end. Fewer layers give the same per-layer ratios in
// less time and memory; the defaults are the real model's. --attention picks the bfloat16
// vision attention's kernel for the whole run (auto: as the runtime chooses).

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vlm/cpu_precision_plan.h"
#include "vlm/gemma3/model.h"
#include "vlm/gemma3/synthetic_weights.h"
#include "vlm/huge_pages.h"
#include "vlm/ops/activations.h"
#include "vlm/ops/attention.h"
#include "vlm/ops/bf16_gemm.h"
#include "vlm/ops/bfloat16.h"
#include "vlm/ops/norms.h"
#include "vlm/ops/parallel_products.h"
#include "vlm/ops/softmax_rows.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovrin::vlm::Gemma3Model;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of CPU this process used, all threads. Against the wall time it tells how many
// cores a stage had: fewer than the threads means serial parts or a busy machine.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// A "Key:  N kB" line of one of the kernel's reports on this process, in bytes (0 if absent).
double proc_kib_line(const char* path, const char* key) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  const auto key_length = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, key_length) == 0) kib = std::atof(line + key_length);
  }
  std::fclose(f);
  return kib * 1024.0;
}

// Peak resident memory since the last reset_peak_rss().
double peak_rss_bytes() { return proc_kib_line("/proc/self/status", "VmHWM:"); }

// Resident memory on 2 MiB pages now; weights on small pages stream more slowly, so a run that
// got few large pages says so.
double huge_page_bytes() { return proc_kib_line("/proc/self/smaps_rollup", "AnonHugePages:"); }

// The limit measurements allocate buffers of their own; they do not count.
void reset_peak_rss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// OpenBLAS's own thread count; the runtime keeps it at one and splits products itself.
bool set_blas_threads(int threads) {
  using SetThreads = void (*)(int);
  auto* set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (set) set(threads);
  return set != nullptr;
}

// The kernel set OpenBLAS chose (or was told to use with OPENBLAS_CORETYPE): the peak below
// is what these kernels reach, not what other code could get out of the same cores.
const char* openblas_kernels() {
  using CoreName = char* (*)();
  auto* name = reinterpret_cast<CoreName>(dlsym(RTLD_DEFAULT, "openblas_get_corename"));
  return name ? name() : "none (LibTorch's own products)";
}

// The best of three timed runs of `product` (after one untimed), as operations per second.
template <typename Product>
double best_rate(const Product& product, double operations) {
  product();
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = Clock::now();
    product();
    best = std::max(best, operations / seconds_since(start));
  }
  return best;
}

// Best of several square float32 products, both ways the cores can share one: the BLAS's own
// threads on the whole product, and the runtime's split into one single-threaded piece per
// core. The better figure is the limit, so the runtime's choice cannot flatter its ratios.
double matmul_peak_flops() {
  double best = 0;
  const bool blas_threads = set_blas_threads(at::get_num_threads());
  for (const bool split : {false, true}) {
    if (split && blas_threads) set_blas_threads(1);
    if (split && !tovrin::vlm::products_split_here()) continue;
    for (std::int64_t n : {1024, 2048, 3072}) {
      auto a = at::randn({n, n});
      auto b = at::randn({n, n});
      auto c = at::empty({n, n});
      auto product = [&] {
        if (split) {
          tovrin::vlm::linear_product_out(c, a, b, at::Tensor());
        } else {
          at::mm_out(c, a, b.t());
        }
      };
      best = std::max(best, best_rate(product, 2.0 * double(n) * double(n) * double(n)));
    }
  }
  if (blas_threads && tovrin::vlm::products_split_here()) set_blas_threads(1);
  return best;
}

// Best bfloat16 product rate with float32 sums, both ways the runtime reaches oneDNN: LibTorch's
// bfloat16 matrix product (oneDNN's matmul primitive) and oneDNN's own gemm. Shapes: squares and
// the vision tower's widest product.
double bf16_peak_flops() {
  double best = 0;
  const std::vector<std::array<std::int64_t, 3>> shapes = {
      {1024, 1024, 1024}, {2048, 2048, 2048}, {4096, 1152, 4304}};
  for (const auto& shape : shapes) {
    const auto m = shape[0], k = shape[1], n = shape[2];
    const auto a = at::randn({m, k}).to(at::kBFloat16);
    const auto b = at::randn({n, k}).to(at::kBFloat16);
    auto c = at::empty({m, n}, at::kBFloat16);
    auto cf = at::empty({m, n}, at::kFloat);
    const auto* pa = reinterpret_cast<const std::uint16_t*>(a.data_ptr<at::BFloat16>());
    const auto* pb = reinterpret_cast<const std::uint16_t*>(b.data_ptr<at::BFloat16>());
    for (const bool gemm : {false, true}) {
      auto product = [&] {
        if (gemm) {
          tovrin::vlm::bf16_gemm(m, n, k, pa, k, false, pb, k, true, 0.0f, cf.data_ptr<float>(), n);
        } else {
          at::mm_out(c, a, b.t());
        }
      };
      best = std::max(best, best_rate(product, 2.0 * double(m) * double(n) * double(k)));
    }
  }
  return best;
}

// Best rate of reading 1 GiB, two ways: LibTorch's sum, and the runtime's own product of a
// 1 GiB matrix with one vector (what decoding does). The better figure is the limit, so the
// runtime's kernel cannot flatter its ratio.
double read_bandwidth() {
  const std::int64_t cols = 4096;
  auto data = at::ones({(std::int64_t(1) << 28) / cols, cols});
  const auto x = at::ones({1, cols});
  const double bytes = double(data.numel()) * 4.0;
  double best = 0;
  volatile float sink = 0;
  // Every thread, whatever team decoding keeps.
  const int team = tovrin::vlm::bandwidth_threads();
  tovrin::vlm::use_bandwidth_threads(0);
  for (int rep = 0; rep < 5; ++rep) {
    auto start = Clock::now();
    sink = sink + data.sum().item<float>();
    best = std::max(best, bytes / seconds_since(start));
    start = Clock::now();
    sink = sink + tovrin::vlm::linear_product(x, data, at::Tensor())[0][0].item<float>();
    best = std::max(best, bytes / seconds_since(start));
  }
  tovrin::vlm::use_bandwidth_threads(team);
  return best;
}

// The tower's attention alone at its real shape (random q, k, v [patches, width]), seconds per
// layer: the best of three after a warm-up, all threads. `kernel` matters in bfloat16 only.
double vision_attention_seconds(const tovrin::vlm::SiglipVisionConfig& c, at::ScalarType dtype,
                                tovrin::vlm::AttentionKernel kernel) {
  const auto n = c.num_patches();
  const auto d = c.hidden_size;
  const auto heads = c.num_attention_heads;
  const double scale = 1.0 / std::sqrt(double(c.head_dim()));
  const auto q = at::randn({n, d}).to(dtype);
  const auto k = at::randn({n, d}).to(dtype);
  const auto v = at::randn({n, d}).to(dtype);
  double best = 1e30;
  for (int rep = 0; rep < 4; ++rep) {
    auto q_copy = q.clone();  // the float32 path scales its queries in place
    const auto start = Clock::now();
    const auto o = tovrin::vlm::unmasked_attention(q_copy, k, v, heads, scale, kernel);
    if (rep > 0) best = std::min(best, seconds_since(start));
  }
  return best;
}

double vision_attention_flops(const tovrin::vlm::SiglipVisionConfig& c) {
  const double n = double(c.num_patches());
  return 2.0 * 2.0 * n * n * double(c.hidden_size);
}

// Where one head's time goes in the bfloat16 attention as oneDNN products in blocks of 256
// query rows: the score product, the softmax, the product with the values and the rounding of
// the output, each summed over the head's blocks, on one thread.
// The tower's bfloat16 GELU and layer norm at their real shapes, ours beside LibTorch's
// (which ours reproduce bit for bit): milliseconds per call, best of three after a warm-up.
void print_pointwise_split(const tovrin::vlm::SiglipVisionConfig& c) {
  const auto n = c.num_patches();
  const auto best_ms = [](const auto& step) {
    double best = 1e30;
    for (int rep = 0; rep < 4; ++rep) {
      const auto start = Clock::now();
      step();
      if (rep > 0) best = std::min(best, seconds_since(start));
    }
    return best * 1e3;
  };
  const auto middle = (at::randn({n, c.intermediate_size}) * 2).to(at::kBFloat16);
  auto work = middle.clone();
  const double gelu_own = best_ms([&] {
    work.copy_(middle);
    tovrin::vlm::gelu_tanh_(work);
  });
  const double gelu_torch = best_ms([&] {
    work.copy_(middle);
    at::gelu_(work, "tanh");
  });
  const double copy = best_ms([&] { work.copy_(middle); });
  const auto x = (at::randn({n, c.hidden_size}) * 3 + 0.5).to(at::kBFloat16);
  const auto w = (at::randn({c.hidden_size}) * 0.2 + 1).to(at::kBFloat16);
  const auto b = (at::randn({c.hidden_size}) * 0.1).to(at::kBFloat16);
  const auto eps = c.layer_norm_eps;
  const double norm_own = best_ms([&] { (void)tovrin::vlm::layer_norm(x, w, b, eps); });
  const double norm_torch = best_ms([&] { (void)at::layer_norm(x, {c.hidden_size}, w, b, eps); });
  std::printf(
      "\nbfloat16 GELU [%lld, %lld]: own %.2f ms, LibTorch %.2f ms (the input copy, "
      "%.2f ms, subtracted)\n",
      (long long)n, (long long)c.intermediate_size, gelu_own - copy, gelu_torch - copy, copy);
  std::printf("bfloat16 layer norm [%lld, %lld]: own %.2f ms, LibTorch %.2f ms\n", (long long)n,
              (long long)c.hidden_size, norm_own, norm_torch);
}

void print_attention_block_split(const tovrin::vlm::SiglipVisionConfig& c) {
  using tovrin::vlm::bf16_gemm;
  const auto n = c.num_patches();
  const auto d = c.hidden_size;
  const auto hd = c.head_dim();
  const std::int64_t block = std::min<std::int64_t>(n, 256);
  const auto q = at::randn({n, d}).to(at::kBFloat16);
  const auto k = at::randn({n, d}).to(at::kBFloat16);
  const auto v = at::randn({n, d}).to(at::kBFloat16);
  auto o = at::empty({n, d}, at::kBFloat16);
  auto scores = at::empty({block, n});
  auto probs = at::empty({block, n}, at::kBFloat16);
  auto part = at::empty({block, hd});
  auto bits = [](const at::Tensor& t) {
    return reinterpret_cast<std::uint16_t*>(t.data_ptr<at::BFloat16>());
  };
  const float scale = 1.0f / std::sqrt(float(hd));
  std::array<double, 4> step{};
  for (int rep = 0; rep < 2; ++rep) {
    step.fill(0);
    for (std::int64_t r = 0; r < n; r += block) {
      const auto rows = std::min(block, n - r);
      auto t = Clock::now();
      bf16_gemm(rows, n, hd, bits(q) + r * d, d, false, bits(k), d, true, 0.0f,
                scores.data_ptr<float>(), n);
      step[0] += seconds_since(t);
      t = Clock::now();
      tovrin::vlm::bf16_softmax_rows(bits(probs), n, scores.data_ptr<float>(), n, rows, n, scale,
                                     nullptr, 1);
      step[1] += seconds_since(t);
      t = Clock::now();
      bf16_gemm(rows, hd, n, bits(probs), n, false, bits(v), d, false, 0.0f, part.data_ptr<float>(),
                hd);
      step[2] += seconds_since(t);
      t = Clock::now();
      const float* src = part.data_ptr<float>();
      std::uint16_t* dst = bits(o) + r * d;
      for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < hd; ++j) {
          dst[i * d + j] = tovrin::vlm::float_to_bf16(src[i * hd + j]);
        }
      }
      step[3] += seconds_since(t);
    }
  }
  const double total = step[0] + step[1] + step[2] + step[3];
  const double flops = 2.0 * 2.0 * double(n) * double(n) * double(hd);
  std::printf(
      "one head as oneDNN blocks of %lld rows, one thread: %.1f ms, %.1f GF/s; QK^T %.1f%%, "
      "softmax %.1f%%, PV %.1f%%, rounding %.1f%%\n",
      (long long)block, total * 1e3, flops / total / 1e9, 100 * step[0] / total,
      100 * step[1] / total, 100 * step[2] / total, 100 * step[3] / total);
}

struct Options {
  tovrin::vlm::Gemma3Config config = tovrin::vlm::gemma3_4b_config();
  std::int64_t prompt_tokens = 437;  // Tovrin's chat prompt with one image
  std::int64_t decode_tokens = 8;
  int threads = 0;         // 0: every processor of the affinity mask
  int decode_threads = 0;  // 0: as the runtime sizes the team
  bool single_thread = true;
};

// The answer tokens of a frame: Tovrin's answers are small JSON objects.
constexpr int kAnswerTokens = 25;

// One precision's stages.
struct Figures {
  const char* name;
  double weight_bytes;
  double vision_s, vision_cpu, vision_flops;
  std::int64_t vision_layers;
  double attention_s, attention_flops;  // one layer's attention, alone, as the tower runs it
  double attention_onednn_s;            // bfloat16: the same as oneDNN products in blocks
  std::int64_t prompt_tokens;
  double prefill_s, prefill_cpu, prefill_flops;
  double step_s, step_cpu, step_bytes;
  double rss, large_pages;
  int decode_threads;
  // The same stages on one thread (0 when not timed).
  double vision_1_s = 0, prefill_1_s = 0, step_1_s = 0;
  double frame_s() const { return vision_s + prefill_s + kAnswerTokens * step_s; }
};

// A precision as the runtime runs it: its weight options and the product peak it is held to.
struct Precision {
  std::string name;
  tovrin::vlm::WeightOptions weights;
  bool bf16_peak = false;
};

std::optional<Precision> precision_named(const std::string& name) {
  using tovrin::vlm::CpuPrecision;
  const auto& cpu = tovrin::vlm::cpu_features();
  auto planned = [&](CpuPrecision p) { return tovrin::vlm::plan_cpu_precision(p, cpu).weights; };
  if (name == "float32") return Precision{name, planned(CpuPrecision::Float32)};
  if (name == "int8") return Precision{name, planned(CpuPrecision::Int8)};
  if (name == "bfloat16") {
    const auto w = planned(CpuPrecision::BFloat16);
    return Precision{w.dtype == at::kBFloat16 ? name : name + " (float32 arithmetic)", w,
                     w.dtype == at::kBFloat16};
  }
  if (name == "wide32") return Precision{"float32, weights widened at load", {}};
  return std::nullopt;
}

Figures run(const Options& o, const Precision& precision) {
  const auto& config = o.config;
  const auto prompt_tokens = o.prompt_tokens;
  const auto decode_tokens = o.decode_tokens;
  const char* name = precision.name.c_str();
  const auto& weights = precision.weights;
  reset_peak_rss();
  auto start = Clock::now();
  tovrin::vlm::RandomTensorSource source(1);
  const Gemma3Model model(source, config, weights);
  tovrin::vlm::release_cached_tensor_memory();  // as the runtime does after loading
  const double weight_bytes = double(model.weight_bytes());
  std::printf("%s: built %lld vision + %lld text layers in %.1f s: %.2f GB of weights\n", name,
              (long long)config.vision.num_hidden_layers, (long long)config.text.num_hidden_layers,
              seconds_since(start), weight_bytes / 1e9);
  std::fflush(stdout);

  // The decoding team, as the runtime sizes it after loading (or as asked).
  const auto& text = model.text();
  if (o.decode_threads > 0) {
    tovrin::vlm::use_bandwidth_threads(o.decode_threads);
  } else {
    const auto probe = text.embed(at::zeros({1}, at::kLong));
    tovrin::vlm::size_bandwidth_team([&] { (void)text.logits(probe); });
  }
  const int decode_threads = tovrin::vlm::bandwidth_threads();

  const auto pixels = at::rand({1, 3, config.vision.image_size, config.vision.image_size}) * 2 - 1;
  std::vector<std::int64_t> ids(static_cast<std::size_t>(prompt_tokens), 236761);
  ids[0] = 2;
  for (std::int64_t i = 0; i < config.mm_tokens_per_image && 5 + i < prompt_tokens; ++i) {
    ids[static_cast<std::size_t>(5 + i)] = config.image_token_index;
  }
  const auto id_tensor = at::tensor(ids, at::kLong);
  const auto n_image =
      std::min(config.mm_tokens_per_image, std::max<std::int64_t>(0, prompt_tokens - 5));
  const auto group = at::full({1}, -1, at::kLong);

  // One frame's stages: the vision tower, the prefill of the prompt with the image's soft
  // tokens in place, and `steps` decoding steps (each reads every decoder weight and the tied
  // embedding once). Seconds and CPU seconds of each.
  struct Stages {
    double vision_s, vision_cpu, prefill_s, prefill_cpu, step_s, step_cpu;
  };
  auto stages = [&](std::int64_t steps) {
    Stages t{};
    auto start = Clock::now();
    double cpu_start = cpu_seconds();
    const auto vision = model.vision().forward(pixels);
    t.vision_s = seconds_since(start);
    t.vision_cpu = cpu_seconds() - cpu_start;
    const auto features = model.projector().forward(vision).reshape({-1, config.text.hidden_size});
    const auto embeds = model.merge_embeddings(id_tensor, features.narrow(0, 0, n_image));
    auto cache = text.make_cache(prompt_tokens + steps + 1);
    start = Clock::now();
    cpu_start = cpu_seconds();
    auto hidden =
        text.forward(embeds, tovrin::vlm::image_groups(id_tensor, config.image_token_index), cache);
    auto logits = text.logits(hidden.narrow(0, prompt_tokens - 1, 1));
    t.prefill_s = seconds_since(start);
    t.prefill_cpu = cpu_seconds() - cpu_start;
    std::int64_t next = logits.argmax(1).item<std::int64_t>();
    start = Clock::now();
    cpu_start = cpu_seconds();
    for (std::int64_t s = 0; s < steps; ++s) {
      logits = text.logits(text.forward(text.embed(at::full({1}, next, at::kLong)), group, cache));
      next = logits.argmax(1).item<std::int64_t>();
    }
    t.step_s = seconds_since(start) / double(steps);
    t.step_cpu = (cpu_seconds() - cpu_start) / double(steps);
    return t;
  };
  const Stages all = stages(decode_tokens);
  const double vision_s = all.vision_s, vision_cpu = all.vision_cpu;
  const double prefill_s = all.prefill_s, prefill_cpu = all.prefill_cpu;
  const double step_s = all.step_s, step_cpu = all.step_cpu;
  const double vision_flops = model.vision().flops_per_image();
  using tovrin::vlm::AttentionKernel;
  const auto vision_dtype = weights.for_vision().dtype;
  const double attention_s =
      vision_attention_seconds(config.vision, vision_dtype, AttentionKernel::Best);
  const double attention_onednn_s =
      vision_dtype == at::kBFloat16
          ? vision_attention_seconds(config.vision, vision_dtype, AttentionKernel::Onednn)
          : 0.0;
  const double attention_flops = vision_attention_flops(config.vision);
  const double prefill_flops = text.prefill_flops(prompt_tokens);
  const double step_bytes = double(text.weight_bytes());
  const double rss = peak_rss_bytes();

  Stages one{};
  const int threads = tovrin::vlm::compute_threads();
  if (o.single_thread && threads > 1) {
    std::printf("  the same stages on one thread...\n");
    std::fflush(stdout);
    tovrin::vlm::use_threads(1);
    one = stages(std::min<std::int64_t>(decode_tokens, 4));
    tovrin::vlm::use_threads(threads);
    tovrin::vlm::use_bandwidth_threads(decode_threads);
  }

  Figures f{name,          weight_bytes,     vision_s,
            vision_cpu,    vision_flops,     config.vision.num_hidden_layers,
            attention_s,   attention_flops,  attention_onednn_s,
            prompt_tokens, prefill_s,        prefill_cpu,
            prefill_flops, step_s,           step_cpu,
            step_bytes,    rss,              huge_page_bytes(),
            decode_threads};
  f.vision_1_s = one.vision_s;
  f.prefill_1_s = one.prefill_s;
  f.step_1_s = one.step_s;
  return f;
}

// "  3.41x, 85.2% of 4": a stage's speed-up on `threads` over one thread and that against the
// threads (its parallel efficiency); empty without a one-thread time.
std::string against_one_thread(double one_s, double s, int threads) {
  if (one_s <= 0 || s <= 0) return "";
  char text[64];
  std::snprintf(text, sizeof text, "  %5.2fx, %5.1f%% of %d", one_s / s,
                100.0 * one_s / s / double(threads), threads);
  return text;
}

// Stages as fractions of the limits: products against the peak of the same precision.
void print(const Figures& f, double peak, double bandwidth, int threads) {
  std::printf("\n%s\n%-22s %10s %12s %14s %9s %11s  %s\n", f.name, "stage", "seconds", "work",
              "rate", "of limit", "cores used", "against one thread");
  std::printf("%-22s %10.2f %9.2f TF %9.1f GF/s %8.1f%% %11.2f%s\n", "vision tower", f.vision_s,
              f.vision_flops / 1e12, f.vision_flops / f.vision_s / 1e9,
              100.0 * f.vision_flops / f.vision_s / peak, f.vision_cpu / f.vision_s,
              against_one_thread(f.vision_1_s, f.vision_s, threads).c_str());
  std::printf("%-22s %10.3f %9.2f TF %9.1f GF/s %8.1f%%   (alone; %.1f%% of the tower's time)\n",
              "  attention per layer", f.attention_s, f.attention_flops / 1e12,
              f.attention_flops / f.attention_s / 1e9,
              100.0 * f.attention_flops / f.attention_s / peak,
              100.0 * f.attention_s * double(f.vision_layers) / f.vision_s);
  if (f.attention_onednn_s > 0) {
    std::printf("%-22s %10.3f %9.2f TF %9.1f GF/s %8.1f%%   (oneDNN products in blocks)\n",
                "  the same, oneDNN", f.attention_onednn_s, f.attention_flops / 1e12,
                f.attention_flops / f.attention_onednn_s / 1e9,
                100.0 * f.attention_flops / f.attention_onednn_s / peak);
  }
  std::printf("%-22s %10.2f %9.2f TF %9.1f GF/s %8.1f%% %11.2f%s\n",
              ("prefill (" + std::to_string(f.prompt_tokens) + " tok)").c_str(), f.prefill_s,
              f.prefill_flops / 1e12, f.prefill_flops / f.prefill_s / 1e9,
              100.0 * f.prefill_flops / f.prefill_s / peak, f.prefill_cpu / f.prefill_s,
              against_one_thread(f.prefill_1_s, f.prefill_s, threads).c_str());
  std::printf("%-22s %10.3f %9.2f GB %9.1f GB/s %8.1f%% %11.2f%s (decoding team)\n",
              "decode (per token)", f.step_s, f.step_bytes / 1e9, f.step_bytes / f.step_s / 1e9,
              100.0 * f.step_bytes / f.step_s / bandwidth, f.step_cpu / f.step_s,
              against_one_thread(f.step_1_s, f.step_s, f.decode_threads).c_str());
  std::printf("%-22s %10.2f   (vision + prefill + %d answer tokens)\n", "per frame", f.frame_s(),
              kAnswerTokens);
  std::printf("%-22s %10s %9.2f GB %14s %8.3fx of weights\n", "peak resident memory", "",
              f.rss / 1e9, "", f.rss / f.weight_bytes);
  std::printf("%-22s %10s %9.2f GB %14s %8.3fx of weights\n", "on 2 MiB pages", "",
              f.large_pages / 1e9, "", f.large_pages / f.weight_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  tovrin::vlm::wait_for_work_passively(argv);  // as the programs run
  Options o;
  std::string precision_list = "float32";
  bool huge_pages = true;  // as the runtime runs; 0 measures LibTorch's plain allocator
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::int64_t value = std::atoll(argv[i + 1]);
    if (flag == "--precision") {
      precision_list = argv[i + 1];
    } else if (flag == "--vision-layers") {
      o.config.vision.num_hidden_layers = value;
    } else if (flag == "--text-layers") {
      o.config.text.num_hidden_layers = value;
      o.config.text.sliding_layers.resize(static_cast<std::size_t>(value));
    } else if (flag == "--prompt-tokens") {
      o.prompt_tokens = value;
    } else if (flag == "--decode-tokens") {
      o.decode_tokens = value;
    } else if (flag == "--attention") {
      const std::string kernel = argv[i + 1];
      using tovrin::vlm::AttentionKernel;
      if (kernel == "own") {
        tovrin::vlm::use_attention_kernel(AttentionKernel::Own);
      } else if (kernel == "onednn") {
        tovrin::vlm::use_attention_kernel(AttentionKernel::Onednn);
      } else if (kernel != "auto") {
        std::fprintf(stderr, "--attention takes auto, own or onednn\n");
        return 2;
      }
    } else if (flag == "--huge-pages") {
      huge_pages = value != 0;
    } else if (flag == "--threads") {
      o.threads = static_cast<int>(value);
    } else if (flag == "--decode-threads") {
      o.decode_threads = static_cast<int>(value);
    } else if (flag == "--single-thread") {
      o.single_thread = value != 0;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (o.threads < 0 || o.decode_threads < 0) {
    std::fprintf(stderr, "--threads and --decode-threads take a count from 1 up\n");
    return 2;
  }
  tovrin::vlm::use_threads(o.threads);
  if (huge_pages) tovrin::vlm::use_huge_pages_for_large_tensors();
  at::NoGradGuard no_grad;
  std::printf("threads: %d of %d usable processors, waiting %s, OpenBLAS kernels: %s, bfloat16 products in %s, large tensors on %s "
              "pages\n",
              tovrin::vlm::compute_threads(), tovrin::vlm::usable_cores(),
              std::getenv("OMP_WAIT_POLICY") ? std::getenv("OMP_WAIT_POLICY") : "as OpenMP's default",
              openblas_kernels(),
              tovrin::vlm::bf16_gemm_in_onednn() ? "oneDNN" : "float32 (no oneDNN found)",
              huge_pages ? "2 MiB" : "4 KiB");
  const bool own_attention = tovrin::vlm::resolved_attention_kernel(
                                 tovrin::vlm::AttentionKernel::Best, o.config.vision.head_dim()) ==
                             tovrin::vlm::AttentionKernel::Own;
  std::printf("bfloat16 vision attention: %s\n",
              own_attention ? "own AVX-512-BF16 kernel" : "oneDNN products in blocks of queries");

  std::vector<Precision> precisions;
  const bool native_bf16 = tovrin::vlm::cpu_features().native_bfloat16();
  if (precision_list == "all") {
    precision_list = native_bf16 ? "float32,bfloat16,int8" : "float32,int8";
  } else if (precision_list == "both") {
    precision_list = "float32,bfloat16";
  }
  for (std::size_t at = 0; at <= precision_list.size();) {
    const auto comma = std::min(precision_list.find(',', at), precision_list.size());
    const auto name = precision_list.substr(at, comma - at);
    const auto p = precision_named(name);
    if (!p) {
      std::fprintf(stderr, "--precision takes float32, bfloat16, int8, wide32, all or both, "
                           "not '%s'\n", name.c_str());
      return 2;
    }
    precisions.push_back(*p);
    at = comma + 1;
  }
  const bool bf16 = std::any_of(precisions.begin(), precisions.end(),
                                [](const Precision& p) { return p.bf16_peak; });
  std::printf("processor: %s\n", native_bf16 ? "bfloat16 native (AVX-512-BF16 or AMX-BF16)"
                                 : tovrin::vlm::cpu_features().has_avx512() ? "AVX-512, no bfloat16"
                                                                            : "AVX2 only");

  // The limits are measured before and after the stages and the better figure is used, so a
  // busy moment of a shared machine does not flatter the stages.
  double peak = matmul_peak_flops();
  double peak_bf16 = bf16 ? bf16_peak_flops() : 0;
  double bandwidth = read_bandwidth();

  std::vector<Figures> figures;
  for (const auto& p : precisions) {
    figures.push_back(run(o, p));
    tovrin::vlm::release_cached_tensor_memory();
  }
  peak = std::max(peak, matmul_peak_flops());
  if (bf16) peak_bf16 = std::max(peak_bf16, bf16_peak_flops());
  bandwidth = std::max(bandwidth, read_bandwidth());
  std::printf("\nmeasured float32 matmul peak:  %.1f GFLOP/s\n", peak / 1e9);
  if (bf16) std::printf("measured bfloat16 matmul peak: %.1f GFLOP/s\n", peak_bf16 / 1e9);
  std::printf("measured read bandwidth:       %.1f GB/s\n", bandwidth / 1e9);
  for (const auto& f : figures) {
    std::printf("decoding team (%s):%*s%d of %d threads%s\n", f.name,
                std::max(0, 12 - int(std::strlen(f.name))), "", f.decode_threads,
                tovrin::vlm::compute_threads(),
                o.decode_threads > 0 ? " (as asked)" : " (measured, as the runtime does)");
  }
  if (bf16) print_attention_block_split(o.config.vision);
  if (bf16) print_pointwise_split(o.config.vision);
  for (std::size_t i = 0; i < figures.size(); ++i) {
    print(figures[i], precisions[i].bf16_peak ? peak_bf16 : peak, bandwidth,
          tovrin::vlm::compute_threads());
  }
  if (figures.size() > 1) {
    std::printf("\nper frame, against %s:\n", figures[0].name);
    for (const auto& f : figures) {
      std::printf("  %-34s %8.2f s  %5.2fx  peak memory %.2f GB\n", f.name, f.frame_s(),
                  f.frame_s() / figures[0].frame_s(), f.rss / 1e9);
    }
  }
  return 0;
}
