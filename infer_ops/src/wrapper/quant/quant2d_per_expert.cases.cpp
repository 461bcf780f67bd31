// Cases of quant2d_per_expert for the device-versus-host comparison and
// opcheck: every pair of layouts with given, implied and derived capacities,
// empty experts, rows outside every expert, awkward maxima (0, subnormal,
// infinite, NaN, negative), no token maxima, the kernel ladder at and across
// its bounds with two clusters, many rows on one cluster, and the large
// compact sizes with 8 and 64 experts.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/quant.h"

namespace {

using namespace opcheck;

struct Spec {
  int64_t experts, m, n;
  bool in_padded = false, out_padded = false;
  int64_t capacity = 0;       // as passed
  std::vector<int32_t> lod{};  // empty: null
  bool token_max = true;
  int nclusters = 12;
  std::string what{};
};

// Offsets that split m rows over the experts at random, some of them empty.
std::vector<int32_t> split(int64_t experts, int64_t m, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int32_t> lod(size_t(experts) + 1, 0);
  for (int64_t e = 1; e < experts; ++e) lod[size_t(e)] = int32_t(rng() % uint64_t(m + 1));
  lod[size_t(experts)] = int32_t(m);
  std::sort(lod.begin(), lod.end());
  return lod;
}

template <class T>
void add_case(Spec s, bool perf = false) {
  const bool padded = s.in_padded || s.out_padded;
  int64_t cap = s.capacity;
  if (cap == 0 && padded) {
    for (size_t e = 0; e + 1 < s.lod.size(); ++e) cap = std::max<int64_t>(cap, s.lod[e + 1] - s.lod[e]);
    cap = std::max<int64_t>(cap, 1);
  }
  const int64_t in_rows = std::max<int64_t>(s.in_padded ? s.experts * cap : s.m, 1);
  const int64_t out_rows = std::max<int64_t>(s.out_padded ? s.experts * cap : s.m, 1);
  Case c{.op = "quant2d_per_expert",
         .types = std::string(infer_ops::fw::type_name<T>()) + (s.in_padded ? ",padded_in" : "") +
                  (s.out_padded ? ",padded_out" : ""),
         .size = "E=" + std::to_string(s.experts) + " m=" + std::to_string(s.m) +
                 " n=" + std::to_string(s.n) + (s.capacity ? " capacity=" + std::to_string(s.capacity) : "") +
                 (s.lod.empty() ? " implied offsets" : "") + (s.token_max ? "" : " no token_max") +
                 (s.nclusters != 12 ? " ncluster=" + std::to_string(s.nclusters) : "") +
                 (s.what.empty() ? "" : " " + s.what),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto x = d.add_in<T>(size_t(in_rows * s.n));
    fill_random(x, rng, -4, 4, !perf);
    // Maxima mostly near the rows' range (codes across it, some clamped), a
    // few awkward ones.
    auto ep = d.add_in<float>(size_t(s.experts));
    fill_random(ep, rng, 0.5, 6, !perf && s.experts > 3);
    if (!s.lod.empty()) {
      auto lod = d.add_in<int32_t>(s.lod.size());
      std::copy(s.lod.begin(), s.lod.end(), lod.begin());
    }
    d.add_out<signed char>(size_t(out_rows * s.n));
    if (s.token_max) d.add_out<float>(size_t(out_rows));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::quant2d_per_expert<T>(
        ctx, static_cast<const T*>(in[0]), static_cast<const float*>(in[1]),
        s.lod.empty() ? nullptr : static_cast<const int32_t*>(in[2]),
        static_cast<signed char*>(out[0]), s.token_max ? static_cast<float*>(out[1]) : nullptr,
        s.experts, s.m, s.n, s.in_padded, s.out_padded, s.capacity);
  };
  c.configure = [s](Context* ctx) { ctx->_ncluster = s.nclusters; };
  add(std::move(c));
}

template <class T>
void add_type() {
  for (bool in_p : {false, true}) {
    for (bool out_p : {false, true}) {
      // Derived capacity, with an empty expert.
      add_case<T>({3, 7, 40, in_p, out_p, 0, {0, 3, 3, 7}});
      add_case<T>({5, 40, 300, in_p, out_p, 0, split(5, 40, 3)});
      // A given capacity above every count.
      add_case<T>({4, 20, 33, in_p, out_p, 9, split(4, 20, 4), false});
      // All experts empty: capacity 1.
      add_case<T>({2, 0, 16, in_p, out_p, 0, {0, 0, 0}});
    }
  }
  // Compact input: implied offsets (m / E rows each, the rest on the last),
  // rows behind the last offset and before the first.
  add_case<T>({3, 10, 64, false, false, 0, {}});
  add_case<T>({3, 10, 64, false, true, 4, {}});
  add_case<T>({3, 12, 50, false, false, 0, {0, 2, 2, 9}, true, 12, "rows behind the last offset"});
  add_case<T>({3, 12, 50, false, false, 0, {3, 5, 5, 12}, true, 12, "rows before the first offset"});
  add_case<T>({3, 12, 50, true, false, 4, {2, 4, 4, 7}, true, 12, "gathered rows before the first offset"});
  add_case<T>({3, 10, 20, false, false, 0, {0, 0, 2, 10}});
  // Padded input, implied offsets: every block is full.
  add_case<T>({4, 0, 24, true, true, 3, {}});
  add_case<T>({4, 12, 24, true, false, 3, {}});
  // The ladder with two clusters.
  for (Spec s : {Spec{2, 1, 3000}, Spec{2, 2, 1536}, Spec{3, 1536, 64}, Spec{3, 1537, 64},
                 Spec{4, 1537, 1536}, Spec{2, 3, 1537}, Spec{2, 3, 6144}, Spec{2, 3, 6145},
                 Spec{2, 3, 12289}, Spec{2, 3, 24576}, Spec{2, 3, 24577}}) {
    s.lod = split(s.experts, s.m, 7);
    s.nclusters = 2;
    add_case<T>(s);
  }
  add_case<T>({5, 16385, 9, false, false, 0, split(5, 16385, 8), true, 1, "one launch"});
  add_case<T>({5, 0, 9, true, true, 3300, {}, true, 1, "one launch of 16500 rows"});
}

}  // namespace

OPCHECK_CASES(quant2d_per_expert) {
  add_type<float16>();
  add_type<float>();
  add_type<bfloat16>();
  for (int64_t experts : {8, 64})
    for (auto [m, n] : {std::pair<int64_t, int64_t>{4096, 4096}, {16384, 8192}}) {
      add_case<float16>({experts, m, n, false, false, 0, split(experts, m, 11)}, true);
      add_case<bfloat16>({experts, m, n, false, false, 0, split(experts, m, 11)}, true);
    }
}
