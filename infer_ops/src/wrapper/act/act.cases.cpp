// Cases of swiglu, swiglu_ep and swiglu_unt2 for the device-versus-host
// comparison and opcheck. The device reproduces the host's sigmoid, so every
// case is bit-exact.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/act.h"

namespace {

using namespace opcheck;

// Text for a case's size label: {2, 6, 8} gives "{2,6,8}" and an empty shape gives "{}".
std::string shape_text(const std::vector<int64_t>& s) {
  std::string t = "{";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) t += ",";
    t += std::to_string(s[i]);
  }
  return t + "}";
}

// An empty shape counts as one element, the empty product.
int64_t numel(const std::vector<int64_t>& s) {
  int64_t p = 1;
  for (int64_t d : s) p *= d;
  return p;
}

// Registers one swiglu case. The lambdas capture by value because they are stored in the case and
// outlive this call. An ncluster of 0 leaves the context's own setting alone.
template <class T>
void swiglu_case(std::vector<int64_t> shape, int64_t axis, bool two_inputs, bool turn,
                 bool perf = false, int ncluster = 0) {
  // One input is split in two, so the output has half its elements: {37, 1030} gives n = 38110 and
  // zn = 19055. With two inputs the output is as large as each of them.
  const size_t n = size_t(numel(shape));
  const size_t zn = two_inputs ? n : n / 2;
  Case c{.op = "swiglu",
         .types = infer_ops::fw::type_name<T>(),
         .size = shape_text(shape) + " axis=" + std::to_string(axis) +
                 (two_inputs ? " x,y" : " x") + (turn ? " turn" : "") +
                 (ncluster ? " ncluster=" + std::to_string(ncluster) : std::string()),
         .perf = perf};
  if (ncluster) c.configure = [ncluster](Context* ctx) { ctx->_ncluster = ncluster; };
  // The order of the add_in calls fixes the indices that run uses: x is in[0], and y, if present,
  // is in[1].
  c.make = [n, zn, two_inputs, perf](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(n), rng, -8, 8, !perf);
    if (two_inputs) fill_random(d.add_in<T>(n), rng, -8, 8, !perf);
    d.add_out<T>(zn);
  };
  // A null second operand is what tells swiglu to split x, so in[1] is looked up only when make
  // has added it.
  c.run = [shape, axis, two_inputs, turn](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::swiglu<T>(ctx, static_cast<const T*>(in[0]),
                                two_inputs ? static_cast<const T*>(in[1]) : nullptr,
                                static_cast<T*>(out[0]), shape, axis, turn);
  };
  add(std::move(c));
}

// rows: the offset array's entries, or empty for none.
template <class T>
void swiglu_ep_case(int64_t m, int64_t n, std::vector<int> lod, bool perf = false) {
  // The array holds one entry more than there are experts: {0, 3, 5} means 2 experts, {7} means 0.
  const int64_t experts = lod.empty() ? 0 : int64_t(lod.size()) - 1;
  Case c{.op = "swiglu_ep",
         .types = infer_ops::fw::type_name<T>(),
         .size = "m=" + std::to_string(m) + " n=" + std::to_string(n) +
                 (lod.empty() ? std::string(" no lod")
                              : " rows=" + std::to_string(lod.back()) + " experts=" +
                                    std::to_string(experts)),
         .perf = perf};
  c.make = [m, n, lod, perf](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(m * n)), rng, -8, 8, !perf);
    if (!lod.empty()) {
      // The offsets are a second input only when there are some, matching the has_lod test in run.
      auto l = d.add_in<int>(lod.size());
      std::copy(lod.begin(), lod.end(), l.begin());
    }
    d.add_out<T>(size_t(m * n / 2));
  };
  // Only the data rows are read and written.
  const int64_t rows = lod.empty() ? m : lod.back();
  // Each row reads n values and writes n / 2, hence 1.5. For 8000 rows of 8192 bfloat16 values
  // that is 196608000 bytes.
  c.bytes = double(rows) * double(n) * 1.5 * sizeof(T);
  c.run = [m, n, experts, has_lod = !lod.empty()](Context* ctx, const Pointers& in,
                                                  const Pointers& out) {
    return infer_ops::swiglu_ep<T, int>(ctx, static_cast<const T*>(in[0]),
                                        static_cast<T*>(out[0]),
                                        has_lod ? static_cast<const int*>(in[1]) : nullptr,
                                        experts, m, n);
  };
  add(std::move(c));
}

// The m rows are divided evenly among counts.size() blocks, so no count may exceed m /
// counts.size(). For m = 8 and counts {2, 1} the blocks have 4 rows, of which 2 and 1 are used.
template <class T>
void swiglu_unt2_case(int64_t m, int64_t n, std::vector<int> counts, bool perf = false,
                      int nqtu = 0) {
  std::string cs;
  // The label shows at most four counts, so eight of them read as "125,3,0,1,...".
  for (size_t i = 0; i < counts.size() && i < 4; ++i) {
    if (i) cs += ",";
    cs += std::to_string(counts[i]);
  }
  if (counts.size() > 4) cs += ",...";
  Case c{.op = "swiglu_unt2",
         .types = infer_ops::fw::type_name<T>(),
         .size = "m=" + std::to_string(m) + " n=" + std::to_string(n) + " counts={" + cs + "}" +
                 (nqtu ? " nqtu=" + std::to_string(nqtu) : std::string()),
         .perf = perf};
  if (nqtu) c.configure = [nqtu](Context* ctx) { ctx->_nqtu = nqtu; };
  c.make = [m, n, counts, perf](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(m * n)), rng, -8, 8, !perf);
    auto l = d.add_in<int>(counts.size());
    std::copy(counts.begin(), counts.end(), l.begin());
    d.add_out<T>(size_t(m * n / 2));
  };
  int64_t rows = 0;
  // Only the counted rows enter the byte total, not all m: {125, 3, 0, 1, 77, 125, 64, 13} makes
  // 408 rows out of 1000.
  for (int v : counts) rows += v;
  c.bytes = double(rows) * double(n) * 1.5 * sizeof(T);
  c.run = [m, n, e = int64_t(counts.size())](Context* ctx, const Pointers& in,
                                             const Pointers& out) {
    return infer_ops::swiglu_unt2<T>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]),
                                     m, n, e, static_cast<int*>(in[1]), true);
  };
  add(std::move(c));
}

template <class T>
void add_type() {
  // One input: small shapes of every rank, each turn; the direct and the
  // transposed path at and across outer / inner = 1024 * xshape[axis]
  // (bfloat16 stays direct when the last dimension is 2).
  swiglu_case<T>({1, 4}, 1, false, true);
  swiglu_case<T>({1, 4}, 1, false, false);
  swiglu_case<T>({4, 1}, 0, false, true);
  swiglu_case<T>({2, 2, 3}, 1, false, false);
  swiglu_case<T>({2, 6, 8}, 0, false, true);  // outer 1: always direct
  swiglu_case<T>({37, 1030}, 1, false, true);
  // outer / inner is 2047, just below the limit of 2 * 1024, so this runs direct; the next case
  // reaches 2048 and is transposed, except for bfloat16.
  swiglu_case<T>({2047, 2}, 1, false, true);
  swiglu_case<T>({2048, 2}, 1, false, true);
  // The same boundary for a split dimension of 4: 4095 stays below 4096, and the next case meets
  // it.
  swiglu_case<T>({4095, 4}, 1, false, false);
  swiglu_case<T>({4096, 4}, 1, false, true);
  swiglu_case<T>({8192, 3, 2}, 2, false, true);
  // outer is 1 and inner 8200, so the integer quotient is 0 and the path is direct despite the
  // large middle dimension.
  swiglu_case<T>({4, 4100, 2}, 0, false, true);
  // outer / inner is 8192 / 3 = 2730, above the limit of 2048.
  swiglu_case<T>({8192, 2, 3}, 1, false, false);  // transposed, the split dimension in the middle
  // Two inputs, an odd dimension included.
  swiglu_case<T>({3}, 0, true, true);
  // With y given nothing is halved, so the odd 7 is allowed.
  swiglu_case<T>({5, 7}, 1, true, false);
  swiglu_case<T>({2, 3, 1001}, 2, true, true);

  swiglu_ep_case<T>(1, 4, {});
  // Five of the seven rows are covered; the last two lie past the final offset.
  swiglu_ep_case<T>(7, 10, {0, 3, 5});
  swiglu_ep_case<T>(7, 10, {7});  // expert_num 0: the one entry is the row count
  swiglu_ep_case<T>(300, 514, {});
  // The repeated 100 is an expert without rows, and the last of the 300 rows stays unused.
  swiglu_ep_case<T>(300, 514, {0, 100, 100, 299});

  swiglu_unt2_case<T>(8, 4, {2, 1});
  // 10 / 3 gives blocks of 3 rows: one full, one empty, one partly used, with the tenth row in no
  // block.
  swiglu_unt2_case<T>(10, 6, {3, 0, 2});
  // No rows at all: the call must succeed without computing anything.
  swiglu_unt2_case<T>(10, 6, {0, 0, 0});
  // Blocks of 125 rows, so the counts of 125 fill theirs exactly while others stop early or are
  // empty.
  swiglu_unt2_case<T>(1000, 130, {125, 3, 0, 1, 77, 125, 64, 13});

  // One cluster or one tensor engine takes all the work.
  swiglu_case<T>({37, 1030}, 1, false, false, false, 1);
  swiglu_unt2_case<T>(1000, 130, {125, 3, 0, 1, 77, 125, 64, 13}, false, 1);
}

}  // namespace

OPCHECK_CASES(act) {
  add_type<float>();
  add_type<float16>();
  add_type<bfloat16>();
  // Outputs just past the size from which they are streamed.
  swiglu_case<float>({1024, 4098}, 1, false, true);
  // The outputs of the previous case and this one take 8392704 bytes, 4096 more than 8 MiB; the
  // next one takes exactly 8 MiB.
  swiglu_case<bfloat16>({2048, 4098}, 1, false, false);
  swiglu_case<float16>({1024, 4096}, 1, true, true);
  swiglu_case<float>({8192, 8192}, 1, false, true, true);
  swiglu_case<float16>({8192, 8192}, 1, false, true, true);
  swiglu_case<bfloat16>({8192, 8192}, 1, false, true, true);
  swiglu_case<bfloat16>({4096, 8192}, 1, true, true, true);
  swiglu_case<float>({1 << 22, 4}, 1, false, true, true);  // transposed
  // The perf run leaves 192 of its 8192 rows outside the offsets, so the byte count uses 8000.
  swiglu_ep_case<bfloat16>(8192, 8192, {0, 4096, 8000}, true);
  // Blocks of 1024 rows, four of them full, one empty and one with only 7 rows.
  swiglu_unt2_case<float16>(8192, 8192, {1024, 1000, 0, 1024, 512, 1024, 1024, 7}, true);
}
