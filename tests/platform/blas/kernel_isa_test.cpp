// The library's hot loops exist once per instruction set and the processor
// picks one; this runs every copy the machine can run on the same operands
// and compares each with the baseline copy.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "../../../platform/blas/src/kernels.h"
#include "gemm_ref.h"
#include "ryx/cpu_level.h"

namespace {

using namespace quarn::ryx::ryblas::core;

struct Copy {
  const char* name;
  const KernelTable* table;
};

std::vector<Copy> copies() {
  __builtin_cpu_init();
  std::vector<Copy> out = {{"base", &isa_base::kernel_table()}};
  if (::ryx::cpu::runs_v3()) out.push_back({"v3", &isa_v3::kernel_table()});
  if (::ryx::cpu::runs_v4()) out.push_back({"v4", &isa_v4::kernel_table()});
  return out;
}

template <class T>
Elem elem() {
  if constexpr (std::is_same_v<T, float>) return Elem::F32;
  else if constexpr (std::is_same_v<T, float16>) return Elem::F16;
  else if constexpr (std::is_same_v<T, bfloat16>) return Elem::BF16;
  else if constexpr (std::is_same_v<T, int8_t>) return Elem::I8;
  else return Elem::I16;
}

template <class TW>
void stream_agrees(bool trans) {
  const int64_t m = 7, n = 70, k = 2100, ldx = (k + 15) / 16 * 16, ldw = trans ? k + 3 : n + 5;
  auto xv = blas_test::random_values<float>(size_t(m * ldx), 1);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t kk = k; kk < ldx; ++kk) xv[i * ldx + kk] = 0;
  auto wv = blas_test::random_values<TW>(size_t((trans ? n : k) * ldw), 2);
  const Matrix w{elem<TW>(), wv.data(), ldw, trans};
  std::vector<double> mag(size_t(m * n));  // sum of |x w|: the scale of rounding
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t kk = 0; kk < k; ++kk)
        mag[i * n + j] += std::fabs(xv[i * ldx + kk] * blas_test::value_of(wv[trans ? j * ldw + kk : kk * ldw + j]));
  std::vector<float> want;
  for (const Copy& c : copies()) {
    std::vector<float> acc(size_t(m * n), -1.0f);
    c.table->stream_cols(m, 0, n, k, xv.data(), ldx, w, acc.data(), n);
    if (want.empty()) {
      want = acc;
      continue;
    }
    for (size_t i = 0; i < acc.size(); ++i)
      ASSERT_NEAR(acc[i], want[i], 1e-6 * std::sqrt(double(k)) * mag[i]) << c.name << " at " << i;
  }
}

TEST(KernelCopies, FloatProductsAgree) {
  for (bool t : {false, true}) {
    stream_agrees<float>(t);
    stream_agrees<float16>(t);
    stream_agrees<bfloat16>(t);
    stream_agrees<int8_t>(t);
    stream_agrees<int16_t>(t);
  }
}

// From one row block to 16 rows on a weight stored [n, k] of float16 or
// integers, the float kernel takes slice by slice of k, a group of columns
// at a time; more rows (and one row block) take the general order. Each sum
// is the same in both: the first rows of a 17-row call, bit for bit, in
// every copy. Columns [n0, n1) of a wider output (the others untouched), a
// column and a k tail, x small and too large for a core's cache, weight rows
// an odd number of elements apart whose elements past k are NaN.
template <class TW>
void few_rows_sum_as_many() {
  struct Case {
    int64_t m, k;
  };
  const int64_t n = 41, n0 = 3, n1 = 38, rows = 17;
  for (const Case& t : {Case{16, 2100}, Case{5, 2100}, Case{7, 4200}, Case{16, 8200}, Case{13, 12000}}) {
    const int64_t k = t.k, ldx = (k + 15) / 16 * 16, ldw = k + 3;
    SCOPED_TRACE(::testing::Message() << "m " << t.m << " k " << k);
    auto xv = blas_test::random_values<float>(size_t(rows * ldx), 21);
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t kk = k; kk < ldx; ++kk) xv[size_t(i * ldx + kk)] = 0;
    auto wv = blas_test::random_values<TW>(size_t(n * ldw), 22);
    if constexpr (!std::is_integral_v<TW>)
      for (int64_t j = 0; j < n; ++j)
        for (int64_t kk = k; kk < ldw; ++kk) wv[size_t(j * ldw + kk)] = TW(std::numeric_limits<float>::quiet_NaN());
    const Matrix w{elem<TW>(), wv.data(), ldw, true};
    for (const Copy& c : copies()) {
      std::vector<float> many(size_t(rows * n), -1.0f), few(size_t(t.m * n), -1.0f);
      c.table->stream_cols(rows, n0, n1, k, xv.data(), ldx, w, many.data(), n);
      c.table->stream_cols(t.m, n0, n1, k, xv.data(), ldx, w, few.data(), n);
      for (int64_t i = 0; i < t.m; ++i)
        for (int64_t j = 0; j < n; ++j) {
          const float got = few[size_t(i * n + j)];
          if (j < n0 || j >= n1) {
            ASSERT_EQ(got, -1.0f) << c.name << " wrote column " << j;
            continue;
          }
          ASSERT_FALSE(std::isnan(got)) << c.name << " read past k: row " << i << " column " << j;
          ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(many[size_t(i * n + j)]))
              << c.name << " row " << i << " column " << j;
        }
    }
  }
}

TEST(KernelCopies, FewRowsSumAsMany) {
  few_rows_sum_as_many<float16>();
  few_rows_sum_as_many<bfloat16>();
  few_rows_sum_as_many<int8_t>();
  few_rows_sum_as_many<int16_t>();
}

// The bfloat16 pair-product kernel, where the processor has it, against the
// float kernel on the same operands: row blocks and a column tail, a slice of
// k and a tail of it, weight rows an odd number of elements apart whose
// elements past k are NaN (they must not be read into a sum).
TEST(KernelCopies, Bfloat16PairProductsAgreeWithTheFloatKernel) {
  const KernelTable& v4 = ::ryx::cpu::runs_v4() ? isa_v4::kernel_table() : isa_base::kernel_table();
  if (v4.stream_cols_bf16 == nullptr) GTEST_SKIP() << "no AVX512-BF16 on this processor";
  const int64_t m = 7, n = 70, k = 2100, ldw = k + 3, ldf = (k + 15) / 16 * 16, ldb = (k + 31) / 32 * 32;
  auto xv = blas_test::random_values<bfloat16>(size_t(m * k), 11);
  auto wv = blas_test::random_values<bfloat16>(size_t(n * ldw), 12);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t kk = k; kk < ldw; ++kk) wv[size_t(j * ldw + kk)] = bfloat16(std::numeric_limits<float>::quiet_NaN());
  std::vector<float> xf(size_t(m * ldf), 0.0f);
  std::vector<uint16_t> xb(size_t(m * ldb), 0);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t kk = 0; kk < k; ++kk) {
      xf[size_t(i * ldf + kk)] = blas_test::value_of(xv[size_t(i * k + kk)]);
      std::memcpy(&xb[size_t(i * ldb + kk)], &xv[size_t(i * k + kk)], 2);
    }
  const Matrix w{Elem::BF16, wv.data(), ldw, true};
  std::vector<float> want(size_t(m * n), -1.0f), got(size_t(m * n), -1.0f);
  isa_base::kernel_table().stream_cols(m, 0, n, k, xf.data(), ldf, w, want.data(), n);
  v4.stream_cols_bf16(m, 0, n, k, xb.data(), ldb, w, got.data(), n);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      double mag = 0;  // sum of |x w|: the scale of rounding
      for (int64_t kk = 0; kk < k; ++kk)
        mag += std::fabs(double(xf[size_t(i * ldf + kk)]) * blas_test::value_of(wv[size_t(j * ldw + kk)]));
      ASSERT_NEAR(got[size_t(i * n + j)], want[size_t(i * n + j)], 1e-6 * std::sqrt(double(k)) * mag)
          << "row " << i << " column " << j;
    }
}

// One row block and slice of k; then several row blocks (a short one last)
// over several slices and a tail of k, for columns [n0, n1) of a wider
// output, whose other columns must stay as they were.
TEST(KernelCopies, IntegerProductsAreExactInEveryCopy) {
  struct Case {
    int64_t m, n, n0, n1, k;
  };
  for (const Case& t : {Case{5, 37, 0, 37, 1001}, Case{13, 41, 3, 38, 4200}}) {
    const int64_t m = t.m, n = t.n, k = t.k, ldx = (k + 31) / 32 * 32;
    auto xq8 = blas_test::random_values<int8_t>(size_t(m * k), 3);
    auto w = blas_test::random_values<int8_t>(size_t(n * k), 4);
    std::vector<int16_t> xq(size_t(m * ldx), 0);
    for (int64_t i = 0; i < m; ++i)
      for (int64_t kk = 0; kk < k; ++kk) xq[i * ldx + kk] = xq8[i * k + kk];
    const Matrix wm{Elem::I8, w.data(), k, true};
    // The byte-dot copy, where the processor has it, takes int8 rows and their sums.
    const int64_t ld8 = (k + 63) / 64 * 64;
    std::vector<int8_t> x8(size_t(m * ld8), 0);
    std::vector<int32_t> xsum(size_t(m), 0);
    for (int64_t i = 0; i < m; ++i)
      for (int64_t kk = 0; kk < k; ++kk) {
        x8[i * ld8 + kk] = xq8[i * k + kk];
        xsum[i] += xq8[i * k + kk];
      }
    for (const Copy& c : copies()) {
      for (int form = 0; form < 2; ++form) {
        if (form == 1 && c.table->stream_cols_vnni == nullptr) continue;
        std::vector<int32_t> acc(size_t(m * n), -1);
        if (form == 0)
          c.table->stream_cols_i8(m, t.n0, t.n1, k, xq.data(), ldx, wm, acc.data(), n);
        else
          c.table->stream_cols_vnni(m, t.n0, t.n1, k, x8.data(), ld8, xsum.data(), wm, acc.data(), n);
        for (int64_t i = 0; i < m; ++i)
          for (int64_t j = 0; j < n; ++j) {
            int32_t s = 0;
            for (int64_t kk = 0; kk < k; ++kk) s += int32_t(xq8[i * k + kk]) * w[j * k + kk];
            ASSERT_EQ(acc[i * n + j], j >= t.n0 && j < t.n1 ? s : -1)
                << c.name << (form ? " byte dots" : "") << " m " << m << " k " << k << " row " << i
                << " column " << j;
          }
      }
    }
  }
}

TEST(KernelCopies, EpilogueRowsAgree) {
  const int64_t n = 77;
  auto src = blas_test::random_floats(size_t(2 * n), 5, -6, 6);
  auto bias = blas_test::random_floats(size_t(2 * n), 6, -1, 1);
  auto res = blas_test::random_values<float16>(size_t(2 * n), 7);
  for (auto act : {quarn::ryx::api::LINEAR, quarn::ryx::api::RELU, quarn::ryx::api::SIGMOID,
                   quarn::ryx::api::TANH, quarn::ryx::api::GELU, quarn::ryx::api::APPROXIMATE_GELU,
                   quarn::ryx::api::SWISH, quarn::ryx::api::SWISH_GLU}) {
    Epilogue ep;
    ep.alpha = 0.5f;
    ep.beta = 2.0f;
    ep.bias = bias.data();
    ep.act = act;
    ep.swiglu = act == quarn::ryx::api::SWISH_GLU;
    ep.out_type = Elem::F32;
    ep.res_type = Elem::F16;
    std::vector<float> want;
    for (const Copy& c : copies()) {
      std::vector<float> v(size_t(2 * n)), y(size_t(2 * n), -7.0f);
      c.table->scale_row(ep, 0, 2 * n, src.data(), false, v.data());
      c.table->finish_row(ep, 2 * n, v.data(), y.data(), res.data());
      if (want.empty()) {
        want = y;
        continue;
      }
      for (size_t i = 0; i < y.size(); ++i)
        ASSERT_NEAR(y[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << c.name << " act " << act;
    }
  }
}

// Every byte value, in both nibbles, at odd and even lengths.
TEST(KernelIsa, Int4UnpackMatchesTheCodes) {
  std::vector<uint8_t> packed(300);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 37 + 11);
  for (int64_t codes : {int64_t(0), int64_t(1), int64_t(63), int64_t(599), int64_t(600)})
    for (const Copy& c : copies()) {
      std::vector<int8_t> out(size_t(codes) + 1, 99);
      c.table->unpack_int4(packed.data(), codes, out.data());
      for (int64_t i = 0; i < codes; ++i) {
        const int nib = (packed[size_t(i / 2)] >> (i % 2 ? 4 : 0)) & 0xF;
        ASSERT_EQ(out[size_t(i)], nib >= 8 ? nib - 16 : nib) << c.name << " code " << i << " of " << codes;
      }
      ASSERT_EQ(out[size_t(codes)], 99) << c.name << ": wrote past " << codes;
    }
}

// The epilogue's half output and result maximum in every copy: the operator
// framework's bits for rounding ties and the edges of the subnormal and
// overflow ranges, and max |y| that passes NaN over and sees signed zeros,
// subnormals and the largest value wherever it lies.
TEST(KernelCopies, HalfOutputsAndMaximum) {
  std::vector<float> row;
  for (uint32_t b : {0x00000000u, 0x80000000u, 0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x477FEFFFu,
                     0x477FF000u, 0x477FE000u, 0x387FC000u, 0x387FE000u, 0x38800000u, 0x33000000u,
                     0x33000001u, 0xB3000001u, 0x33800000u, 0x3F801000u, 0x3F803000u, 0x3F800FFFu,
                     0x00000001u, 0x807FFFFFu, 0x3E2AAAABu, 0xC0490FDBu})
    row.push_back(std::bit_cast<float>(b));
  for (int i = 0; i < 40; ++i) row.push_back(std::ldexp(1.0f + float(i) / 64.0f, i - 26) * (i % 2 ? -1.0f : 1.0f));
  const bool keep = infer_ops::fp::fp16_keeps_subnormals();
  // The largest magnitude first, in the middle, last; then a row of NaN and zeros.
  for (size_t at : {size_t(0), row.size() / 2, row.size()}) {
    std::vector<float> r = row;
    r.insert(r.begin() + std::ptrdiff_t(at), -70000.0f);
    const int64_t n = int64_t(r.size());
    for (const Copy& c : copies()) {
      Epilogue ep;
      ep.out_type = Elem::F16;
      std::vector<float> v = r;
      std::vector<uint16_t> y(r.size() + 1, 0x1234);
      const float mx = c.table->finish_row(ep, n, v.data(), y.data(), nullptr);
      for (int64_t j = 0; j < n; ++j)
        ASSERT_EQ(y[size_t(j)], infer_ops::fp::f32_to_f16(r[size_t(j)], keep))
            << c.name << " value " << std::hexfloat << r[size_t(j)];
      ASSERT_EQ(y[r.size()], 0x1234) << c.name << ": wrote past the row";
      ASSERT_EQ(mx, 70000.0f) << c.name << " largest at " << at;
    }
  }
  for (const Copy& c : copies()) {
    Epilogue ep;
    std::vector<float> v = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, -std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> y(v.size());
    ASSERT_EQ(c.table->finish_row(ep, int64_t(v.size()), v.data(), y.data(), nullptr), 0.0f) << c.name;
  }
}

// The transpose that turns a product formed with the operands' roles swapped
// back into rows: whole 16 x 16 tiles and part ones at either end, rows
// further apart than long, every bit pattern moved as it is (NaN payloads,
// int32 sums), and nothing written past each row's end.
TEST(KernelCopies, TransposeMovesEveryElement) {
  struct Case {
    int64_t rows, cols, pad_src, pad_dst;
  };
  for (const Case& t : {Case{16, 16, 0, 0}, Case{128, 256, 0, 0}, Case{100, 40, 3, 5},
                        Case{7, 33, 1, 0}, Case{64, 1, 0, 2}, Case{1, 17, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << t.rows << " x " << t.cols);
    const int64_t lds = t.rows + t.pad_src, ldd = t.cols + t.pad_dst;
    std::vector<uint32_t> src(size_t(t.cols * lds));
    for (size_t e = 0; e < src.size(); ++e) src[e] = uint32_t(e) * 2654435761u | 0x7F800001u * (e % 5 == 0);
    for (const Copy& c : copies()) {
      std::vector<uint32_t> dst(size_t(t.rows * ldd), 0xDEADBEEFu);
      c.table->transpose4(src.data(), lds, t.rows, t.cols, dst.data(), ldd);
      for (int64_t i = 0; i < t.rows; ++i)
        for (int64_t j = 0; j < ldd; ++j)
          ASSERT_EQ(dst[size_t(i * ldd + j)], j < t.cols ? src[size_t(j * lds + i)] : 0xDEADBEEFu)
              << c.name << " row " << i << " column " << j;
    }
  }
}

}  // namespace
