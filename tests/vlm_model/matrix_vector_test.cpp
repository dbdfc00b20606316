// Every matrix-vector kernel the processor runs must equal a double-precision product for row
// counts that exercise each block size and the leftovers, lengths with and without a vector
// tail, a row stride wider than the row, and the bias already in y.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vlm/ops/matrix_vector.h"

namespace tovrin::vlm {
namespace {

class MatrixVector : public ::testing::TestWithParam<MatrixVectorKernel> {};

TEST_P(MatrixVector, KernelEqualsTheProductForEveryShape) {
  at::manual_seed(5);
  const MatrixVectorKernel kernel = GetParam();
  {
    float one = 1.0f, out = 0.0f;
    if (!matrix_vector_product(&out, &one, 1, 1, 1, &one, false, kernel)) {
      ASSERT_NE(kernel, MatrixVectorKernel::Portable);
      GTEST_SKIP() << "this processor lacks the kernel's instructions";
    }
  }
  {
    for (const std::int64_t rows : {1, 3, 4, 7, 8, 15, 16, 17, 29, 45}) {
      for (const std::int64_t k : {1, 7, 8, 15, 16, 17, 72, 1000}) {
        for (const bool accumulate : {false, true}) {
          const std::int64_t ld = k + 5;
          const auto w = at::randn({rows, ld});
          const auto x = at::randn({k});
          const auto bias = at::randn({rows});
          auto y = accumulate ? bias.clone() : at::full({rows}, NAN);
          ASSERT_TRUE(matrix_vector_product(y.data_ptr<float>(), w.data_ptr<float>(), ld, rows,
                                            k, x.data_ptr<float>(), accumulate, kernel));
          auto expected = at::mv(w.narrow(1, 0, k).to(at::kDouble), x.to(at::kDouble));
          if (accumulate) expected += bias.to(at::kDouble);
          const auto error = (y.to(at::kDouble) - expected).abs().max().item<double>();
          EXPECT_LT(error, 1e-5 * std::sqrt(double(k))) << "rows " << rows << " k " << k;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, MatrixVector,
                         ::testing::Values(MatrixVectorKernel::Best, MatrixVectorKernel::Avx512,
                                           MatrixVectorKernel::Avx2, MatrixVectorKernel::Portable));

}  // namespace
}  // namespace tovrin::vlm
