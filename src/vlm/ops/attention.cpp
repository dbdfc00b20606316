#include "vlm/ops/attention.h"

#include <algorithm>
#include <atomic>

#include "vlm/cpu_features.h"
#include "vlm/ops/bf16_attention_kernel.h"
#include "vlm/ops/bf16_gemm.h"
#include "vlm/ops/bfloat16.h"
#include "vlm/ops/f32_attention_kernel.h"
#include "vlm/ops/parallel_products.h"
#include "vlm/ops/softmax_rows.h"

namespace tovrin::vlm {
namespace {

// Rows of queries per block: bounds each thread's score matrix (rows x patches, 4 MB for the
// real tower) so it stays near the core between the two products and the softmax.
constexpr std::int64_t kQueryBlock = 256;

const std::uint16_t* bits(const at::Tensor& t) {
  return reinterpret_cast<const std::uint16_t*>(t.data_ptr<at::BFloat16>());
}

std::uint16_t* bits(at::Tensor& t) {
  return reinterpret_cast<std::uint16_t*>(t.data_ptr<at::BFloat16>());
}

// Rows of a bfloat16 matrix whose last dimension is contiguous (strided rows are fine).
at::Tensor rows_contiguous(const at::Tensor& t) { return t.stride(-1) == 1 ? t : t.contiguous(); }

// Items of attention per thread: enough that a thread whose core another program holds for a
// while costs about its own share, not the wait for its last item.
constexpr std::int64_t kItemsPerThread = 8;

// Runs worker(claim) on the compute threads, each claiming items of [0, count) as it finishes
// the last (work_sharing.h). Each piece calls oneDNN from its own thread, where it keeps to
// that thread.
template <typename Worker>
void share_items(std::int64_t count, const Worker& worker) {
  share_out(count, compute_threads(), worker);
}

// The team for the text attention of `tokens` new tokens: a decoding step's (one token) runs
// between one-row products on the streaming team and keeps to it, since a team of another
// size ends and starts threads of the pool.
std::int64_t attention_team(std::int64_t tokens) {
  return tokens == 1 ? bandwidth_threads() : compute_threads();
}

// The vision attention's operands: [n, d] bfloat16 projections whose rows may be strided, split
// into heads of hd columns, and the output they fill.
struct HeadOperands {
  HeadOperands(const at::Tensor& q_in, const at::Tensor& k_in, const at::Tensor& v_in,
               std::int64_t heads)
      : q(rows_contiguous(q_in)),
        k(rows_contiguous(k_in)),
        v(rows_contiguous(v_in)),
        n(q.size(0)),
        d(q.size(1)),
        hd(d / heads),
        o(at::empty({n, d}, q.options())),
        qp(bits(q)),
        kp(bits(k)),
        vp(bits(v)),
        op(bits(o)),
        lq(q.stride(0)),
        lk(k.stride(0)),
        lv(v.stride(0)) {}

  at::Tensor q, k, v;
  std::int64_t n, d, hd;
  at::Tensor o;
  const std::uint16_t* qp;
  const std::uint16_t* kp;
  const std::uint16_t* vp;
  std::uint16_t* op;
  std::int64_t lq, lk, lv;
};

// dst (rows x cols, row stride ld, bfloat16) = src (float32, contiguous rows of cols) rounded.
void round_into(std::uint16_t* dst, std::int64_t ld, const float* src, std::int64_t rows,
                std::int64_t cols) {
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) dst[r * ld + c] = float_to_bf16(src[r * cols + c]);
  }
}

// The vision attention on this project's kernel: each thread packs and runs whole heads.
at::Tensor own_kernel_attention(const at::Tensor& q_in, const at::Tensor& k_in,
                                const at::Tensor& v_in, std::int64_t heads, float scale) {
  HeadOperands x(q_in, k_in, v_in, heads);
  const auto n = x.n, d = x.d, hd = x.hd;
  const auto scratch_bytes = static_cast<std::int64_t>(bf16_attention_scratch_bytes(n, hd));
  share_items(heads, [&](const auto& claim) {
    // LibTorch's allocations are aligned to 64 bytes.
    auto scratch = at::empty({scratch_bytes}, at::kByte);
    for (auto head = claim(); head >= 0; head = claim()) {
      const auto column = head * hd;
      bf16_attention_head(x.qp + column, x.lq, x.kp + column, x.lk, x.vp + column, x.lv,
                          x.op + column, d, n, hd, scale, scratch.data_ptr());
    }
  });
  return x.o;
}

at::Tensor bf16_unmasked_attention(const at::Tensor& q_in, const at::Tensor& k_in,
                                   const at::Tensor& v_in, std::int64_t heads, float scale) {
  HeadOperands x(q_in, k_in, v_in, heads);
  const auto n = x.n, d = x.d, hd = x.hd;
  const auto block = std::min(n, kQueryBlock);
  const auto blocks = n == 0 ? 0 : (n + block - 1) / block;
  // Items are (head, block of queries), a head's blocks one after another.
  share_items(heads * blocks, [&](const auto& claim) {
    auto scores = at::empty({block, n}, at::kFloat);
    auto probs = at::empty({block, n}, at::kBFloat16);
    auto part = at::empty({block, hd}, at::kFloat);
    float* sp = scores.data_ptr<float>();
    std::uint16_t* pp = bits(probs);
    float* out = part.data_ptr<float>();
    for (auto item = claim(); item >= 0; item = claim()) {
      const auto column = item / blocks * hd;
      const auto r = item % blocks * block;
      const auto rows = std::min(block, n - r);
      bf16_gemm(rows, n, hd, x.qp + r * x.lq + column, x.lq, false, x.kp + column, x.lk, true,
                0.0f, sp, n);
      bf16_softmax_rows(pp, n, sp, n, rows, n, scale, nullptr, 1);
      bf16_gemm(rows, hd, n, pp, n, false, x.vp + column, x.lv, false, 0.0f, out, hd);
      round_into(x.op + r * d + column, d, out, rows, hd);
    }
  });
  return x.o;
}

at::Tensor bf16_grouped_attention(const at::Tensor& queries_in, const at::Tensor& keys_in,
                                  const at::Tensor& values_in, const at::Tensor& mask,
                                  std::int64_t rep, float scale) {
  const auto queries = rows_contiguous(queries_in);
  const auto keys = rows_contiguous(keys_in);
  const auto values = rows_contiguous(values_in);
  const auto groups = queries.size(0);
  const auto rows = queries.size(1);
  const auto hd = queries.size(2);
  const auto t = rows / rep;
  const auto s = keys.size(1);
  at::Tensor mask_f;
  if (mask.defined()) mask_f = mask.to(at::kFloat).contiguous();
  const float* mp = mask_f.defined() ? mask_f.data_ptr<float>() : nullptr;
  auto out = at::empty({groups, rows, hd}, queries.options());
  share_out(groups, attention_team(t), [&](const auto& claim) {
    auto scores = at::empty({rows, s}, at::kFloat);
    auto probs = at::empty({rows, s}, at::kBFloat16);
    auto part = at::empty({rows, hd}, at::kFloat);
    for (auto g = claim(); g >= 0; g = claim()) {
      const auto qg = queries[g];
      const auto kg = keys[g];
      const auto vg = values[g];
      auto og = out[g];
      bf16_gemm(rows, s, hd, bits(qg), qg.stride(0), false, bits(kg), kg.stride(0), true, 0.0f,
                scores.data_ptr<float>(), s);
      bf16_softmax_rows(bits(probs), s, scores.data_ptr<float>(), s, rows, s, scale, mp, t);
      bf16_gemm(rows, hd, s, bits(probs), s, false, bits(vg), vg.stride(0), false, 0.0f,
                part.data_ptr<float>(), hd);
      round_into(bits(og), hd, part.data_ptr<float>(), rows, hd);
    }
  });
  return out;
}

// The float32 vision attention on this project's kernel. Every head's keys and values are
// packed once, by the threads together, into one buffer all of them read; then the threads
// claim (head, range of query rows) items, a head's ranges one after another so the threads
// working at the same time read the same packed head.
at::Tensor f32_kernel_attention(const at::Tensor& q_in, const at::Tensor& k_in,
                                const at::Tensor& v_in, std::int64_t heads) {
  const auto q = rows_contiguous(q_in);
  const auto k = rows_contiguous(k_in);
  const auto v = rows_contiguous(v_in);
  const auto n = q.size(0);
  const auto d = q.size(1);
  const auto hd = d / heads;
  auto o = at::empty({n, d}, q.options());
  if (n == 0) return o;
  const float* qp = q.data_ptr<float>();
  const float* kp = k.data_ptr<float>();
  const float* vp = v.data_ptr<float>();
  float* op = o.data_ptr<float>();
  const auto lq = q.stride(0), lk = k.stride(0), lv = v.stride(0);
  const std::int64_t threads = compute_threads();
  const std::int64_t blocks = (n + kF32AttentionBlockRows - 1) / kF32AttentionBlockRows;
  const std::int64_t parts =
      std::clamp<std::int64_t>((kItemsPerThread * threads + heads - 1) / heads, 1, blocks);
  // Whole multiples of 64 bytes, so every head's packed keys start aligned.
  const auto packed_bytes =
      static_cast<std::int64_t>((f32_attention_packed_bytes(n, hd) + 63) / 64 * 64);
  const auto work_bytes = static_cast<std::int64_t>(f32_attention_work_bytes(n, hd));
  // LibTorch's allocations are aligned to 64 bytes.
  auto packed = at::empty({heads * packed_bytes}, at::kByte);
  auto* pp = packed.data_ptr<std::uint8_t>();
  share_items(heads, [&](const auto& claim) {
    for (auto head = claim(); head >= 0; head = claim()) {
      f32_attention_pack(kp + head * hd, lk, vp + head * hd, lv, n, hd, pp + head * packed_bytes);
    }
  });
  share_items(heads * parts, [&](const auto& claim) {
    auto work = at::empty({work_bytes}, at::kByte);
    for (auto item = claim(); item >= 0; item = claim()) {
      const auto head = item / parts;
      const auto part = item % parts;
      const auto column = head * hd;
      const auto row = blocks * part / parts * kF32AttentionBlockRows;
      const auto end = std::min(n, blocks * (part + 1) / parts * kF32AttentionBlockRows);
      f32_attention_rows_packed(qp + row * lq + column, lq, op + row * d + column, d, end - row,
                                n, hd, 1.0f, pp + head * packed_bytes, work.data_ptr());
    }
  });
  return o;
}

std::atomic<AttentionKernel> chosen_kernel{AttentionKernel::Best};

bool own_kernel_is_best(std::int64_t head_dim) {
  return !cpu_features().amx_bf16 && bf16_attention_kernel_runs(head_dim);
}

}  // namespace

void use_attention_kernel(AttentionKernel kernel) { chosen_kernel = kernel; }

AttentionKernel resolved_attention_kernel(AttentionKernel kernel, std::int64_t head_dim) {
  if (kernel == AttentionKernel::Best) kernel = chosen_kernel;
  const bool own = kernel == AttentionKernel::Own    ? bf16_attention_kernel_runs(head_dim)
                   : kernel == AttentionKernel::Best ? own_kernel_is_best(head_dim)
                                                     : false;
  return own ? AttentionKernel::Own : AttentionKernel::Onednn;
}

bool attention_kernel_runs(AttentionKernel kernel, std::int64_t head_dim) {
  return kernel != AttentionKernel::Own || bf16_attention_kernel_runs(head_dim);
}

at::Tensor unmasked_attention(at::Tensor q, const at::Tensor& k, const at::Tensor& v,
                              std::int64_t heads, double scale, AttentionKernel kernel) {
  if (q.scalar_type() == at::kBFloat16) {
    if (resolved_attention_kernel(kernel, q.size(1) / heads) == AttentionKernel::Own) {
      return own_kernel_attention(q, k, v, heads, static_cast<float>(scale));
    }
    return bf16_unmasked_attention(q, k, v, heads, static_cast<float>(scale));
  }
  q.mul_(scale);
  const auto n = q.size(0);
  const auto d = q.size(1);
  const auto hd = d / heads;
  if (q.scalar_type() == at::kFloat && k.scalar_type() == at::kFloat &&
      v.scalar_type() == at::kFloat && q.device().is_cpu() && f32_attention_kernel_runs(hd)) {
    // The queries are scaled already: the kernel's own scaling by 1 is exact.
    return f32_kernel_attention(q, k, v, heads);
  }
  auto o = at::empty({n, d}, q.options());
  const auto block = std::min(n, kQueryBlock);
  // Heads are independent: each thread takes whole heads with scratch of its own, so the
  // score blocks stay in its cache and no thread waits for another between heads.
  share_out(heads, products_split_here() ? compute_threads() : 1, [&](const auto& claim) {
    auto scores = at::empty({block, n}, q.options());
    auto part = at::empty({block, hd}, q.options());
    for (auto head = claim(); head >= 0; head = claim()) {
      // Column slices of the projections are strided matrices that BLAS reads in place.
      const auto qh = q.narrow(1, head * hd, hd);
      const auto kt = k.narrow(1, head * hd, hd).t();
      const auto vh = v.narrow(1, head * hd, hd);
      for (std::int64_t r = 0; r < n; r += block) {
        const auto rows = std::min(block, n - r);
        auto s = scores.narrow(0, 0, rows);
        auto out = part.narrow(0, 0, rows);
        product_on_this_thread(s, qh.narrow(0, r, rows), kt);
        softmax_rows_(s);
        product_on_this_thread(out, s, vh);
        o.narrow(0, r, rows).narrow(1, head * hd, hd).copy_(out);
      }
    }
  });
  return o;
}

at::Tensor grouped_attention(at::Tensor queries, const at::Tensor& keys, const at::Tensor& values,
                             const at::Tensor& mask, std::int64_t rep, double scale) {
  if (queries.scalar_type() == at::kBFloat16) {
    return bf16_grouped_attention(queries, keys, values, mask, rep, static_cast<float>(scale));
  }
  queries.mul_(scale);
  const auto groups = queries.size(0);
  const auto rows = queries.size(1);
  const auto t = rows / rep;
  auto out = at::empty(queries.sizes(), queries.options());
  // One kv head (and its group of query heads) per item.
  share_out(groups, products_split_here() ? attention_team(t) : 1, [&](const auto& claim) {
    for (auto g = claim(); g >= 0; g = claim()) {
      const auto keys_t = keys[g].t();
      auto scores = at::empty({rows, keys_t.size(1)}, queries.options());
      product_on_this_thread(scores, queries[g], keys_t);
      // Rows are the group's query heads one after another, each [T, keys]: one mask each.
      if (mask.defined()) scores.view({rep, t, -1}).add_(mask);
      auto probs = at::_softmax(scores.to(at::kFloat), -1, false).to(scores.scalar_type());
      auto dst = out[g];
      product_on_this_thread(dst, probs, values[g]);
    }
  });
  return out;
}

}  // namespace tovrin::vlm
