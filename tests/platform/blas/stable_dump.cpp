// Writes the outputs of stable GEMMs (each forms a different way through the
// library) to a file, after checking that a second call gives the same bits.
// The test runs it with several RYX_HW_THREADS values and compares the files.
#include <cstdio>
#include <cstring>
#include <vector>

#include "gemm_ref.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"

using namespace quarn::ryx;

template <class TX, class TW, class TY, class TGEMM>
bool run(api::Context* ctx, int64_t m, int64_t n, int64_t k, FILE* out) {
  auto x = blas_test::random_values<TX>(size_t(m * k), 21);
  auto w = blas_test::random_values<TW>(size_t(n * k), 22);
  auto bias = blas_test::random_floats(size_t(n), 23, -1, 1);
  auto sw = blas_test::random_floats(size_t(n), 24, 0.5f, 2);
  std::vector<TY> y[2];
  for (auto& v : y) {
    v.assign(size_t(m * n), TY(0.0f));
    const int s = ryblas::fc_fusion_stable<TX, TW, TY, TGEMM, float>(
        ctx, x.data(), w.data(), v.data(), m, n, k, false, true, nullptr, nullptr, nullptr, k, k, n,
        0.5f, 0.0f, bias.data(), api::Activation_t(api::GELU, 0), nullptr, sw.data(), 0, 1, -1);
    if (s != 0 || ryx_wait(ctx->get_stream()) != 0) return false;
  }
  if (std::memcmp(y[0].data(), y[1].data(), y[0].size() * sizeof(TY)) != 0) {
    std::fprintf(stderr, "two calls differ (m %lld)\n", (long long)m);
    return false;
  }
  return std::fwrite(y[0].data(), sizeof(TY), y[0].size(), out) == y[0].size();
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 2;
  api::Context ctx(api::RYX3);
  const bool ok = run<float, float, float, float>(&ctx, 300, 600, 1000, out) &&
                  run<float16, float16, float16, float16>(&ctx, 7, 300, 999, out) &&
                  run<float16, int8_t, float16, int8_t>(&ctx, 40, 513, 700, out) &&
                  run<int8_t, int8_t, float16, int8_t>(&ctx, 64, 200, 300, out) &&
                  run<float, float, float, tfloat32>(&ctx, 3, 1000, 2048, out) &&
                  run<float16, int16_t, float16, int16_t>(&ctx, 1030, 100, 300, out);
  return std::fclose(out) == 0 && ok ? 0 : 1;
}
