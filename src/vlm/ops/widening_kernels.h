#pragma once
// Float32 arithmetic on weights kept narrower (weight_formats.h), on the calling thread.
//
// Decoding reads every weight once per token and does one multiply-add with it, so its time
// is the bytes it reads: the matrix-vector kernels here read the narrow form itself and widen
// it in registers (bfloat16: 2 bytes per weight instead of 4; 8-bit: 1.125). Products of many
// rows instead widen a panel of the weight's rows into float32 once and let the float32
// product reuse it across the rows (widening_products.h).

#include <cstdint>

#include "vlm/ops/matrix_vector.h"
#include "vlm/ops/weight_formats.h"

namespace tovrin::vlm {

// y[r] (+)= sum_j W[first + r, j] x[j] for r < rows, float32 sums. When accumulate is set y
// already holds a value (a bias) that the sum is added to. Float32 weights go to the float32
// kernel. Returns false when the processor lacks the kernel asked for; Best and Portable
// always run.
bool widening_matrix_vector(float* y, const WeightView& w, std::int64_t first, std::int64_t rows,
                            const float* x, bool accumulate,
                            MatrixVectorKernel kernel = MatrixVectorKernel::Best);

// Rows first .. first + rows - 1 of W as float32 into out (row stride ld_out), exactly the
// values the matrix-vector kernels multiply with.
void widen_rows(const WeightView& w, std::int64_t first, std::int64_t rows, float* out,
                std::int64_t ld_out);

}  // namespace tovrin::vlm
