// Writes the outputs of convolutions that are cut differently by different
// thread counts (3x3 kernels in bands of output rows, large filters in parts
// of the output channels, 1x1 kernels in tiles) to a file. The test runs it
// with several RYX_HW_THREADS values and compares the files.
#include <cstdio>
#include <vector>

#include "gemm_ref.h"
#include "ryx/runtime.h"
#include "ryxnn/ryxnn.h"

using namespace quarn::ryx;
using V = std::vector<int64_t>;

template <class TX, class TW, class TY, class TGEMM>
bool run(api::Context* ctx, int64_t n, int64_t c, int64_t h, int64_t w, int64_t oc, int64_t k,
         bool nchw, FILE* out) {
  auto x = blas_test::random_values<TX>(size_t(n * c * h * w), 31);
  auto wt = blas_test::random_values<TW>(size_t(oc * c * k * k), 32);
  auto bias = blas_test::random_floats(size_t(oc), 33, -1, 1);
  const float scale = 0.01f;
  const bool int_w = std::is_integral_v<TW>;
  std::vector<TY> y(size_t(n * oc * h * w));
  float y_max = 0.0f;
  const int s = ryxnn::conv2d_fusion<TX, TW, TY, TGEMM>(
      ctx, x.data(), wt.data(), y.data(), n, c, h, w, oc, V{k, k}, V{1, 1}, V{k / 2, k / 2}, V{1, 1},
      1, nullptr, nullptr, &y_max, nchw, bias.data(), nullptr, api::Activation_t(api::GELU, 0),
      nullptr, int_w ? &scale : nullptr, -1, 0);
  if (s != 0 || ryx_wait(ctx->get_stream()) != 0) return false;
  return std::fwrite(y.data(), sizeof(TY), y.size(), out) == y.size() &&
         std::fwrite(&y_max, sizeof y_max, 1, out) == 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 2;
  api::Context ctx(api::RYX3);
  const bool ok = run<float, float, float, float>(&ctx, 2, 64, 40, 24, 96, 3, true, out) &&
                  run<bfloat16, bfloat16, bfloat16, tfloat32>(&ctx, 1, 96, 33, 20, 64, 3, false, out) &&
                  run<float16, int16_t, float16, int16_t>(&ctx, 1, 512, 5, 6, 488, 3, true, out) &&
                  run<float, float, float, float>(&ctx, 1, 640, 4, 3, 712, 3, false, out) &&
                  run<float16, float16, float16, float16>(&ctx, 2, 200, 9, 11, 150, 1, true, out) &&
                  run<bfloat16, bfloat16, bfloat16, tfloat32>(&ctx, 1, 200, 3, 7, 150, 1, false, out);
  return std::fclose(out) == 0 && ok ? 0 : 1;
}
