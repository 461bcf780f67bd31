// Cases of per_token_quant_unt and per_token_quant_unt2 for the
// device-versus-host comparison and opcheck: mapped rows (a few, repeated,
// shuffled, every row), received rows (full, partial, empty and negative
// counts, rows past the last block), group lengths at and across the kernel
// bounds, columns past the last group, several launches, no mapping and no
// counts (quant2d's path), and the large sizes in groups of 128.
#include <algorithm>
#include <numeric>

#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/quant.h"

namespace {

using namespace opcheck;

struct Spec {
  int64_t m, n, group_size;
  std::vector<int32_t> index{};  // the mapping or the counts; empty: null
  int64_t entries = 0;           // num_rows or num_blocks
  int nclusters = 12;
  std::string what{};
};

// Every row once, in a seeded order.
std::vector<int32_t> shuffled(int64_t m, uint64_t seed) {
  std::vector<int32_t> v(size_t(m), 0);
  std::iota(v.begin(), v.end(), 0);
  std::shuffle(v.begin(), v.end(), std::mt19937_64(seed));
  return v;
}

template <class T>
void add_case(bool blocks, Spec s, bool perf = false) {
  const char* op = blocks ? "per_token_quant_unt2" : "per_token_quant_unt";
  Case c{.op = op,
         .types = infer_ops::fw::type_name<T>(),
         .size = "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                 " group=" + std::to_string(s.group_size) +
                 (s.index.empty() ? std::string(blocks ? " no counts" : " no mapping")
                                  : (blocks ? " blocks=" : " rows=") + std::to_string(s.entries)) +
                 (s.nclusters != 12 ? " ncluster=" + std::to_string(s.nclusters) : "") +
                 (s.what.empty() ? "" : " " + s.what),
         .perf = perf};
  const int64_t len = s.m * s.n;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto x = d.add_in<T>(size_t(len));
    for (int64_t r = 0; r < s.m; ++r)
      fill_random(x.subspan(size_t(r * s.n), size_t(s.n)), rng, -4, 4, !perf && r % 3 == 0);
    if (!s.index.empty()) {
      auto idx = d.add_in<int32_t>(s.index.size());
      std::copy(s.index.begin(), s.index.end(), idx.begin());
    }
    d.add_out<signed char>(size_t(len));
    d.add_out<float>(size_t(len / s.group_size));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    int* idx = s.index.empty() ? nullptr : static_cast<int*>(in[1]);
    auto* x = static_cast<const T*>(in[0]);
    auto* y = static_cast<int8_t*>(out[0]);
    auto* scale = static_cast<float*>(out[1]);
    return blocks ? infer_ops::per_token_quant_unt2<T>(ctx, x, y, scale, s.m, s.n, 7, s.group_size,
                                                       s.entries, idx)
                  : infer_ops::per_token_quant_unt<T>(ctx, x, y, scale, s.m, s.n, 7, s.group_size,
                                                      s.entries, idx);
  };
  c.configure = [s](Context* ctx) { ctx->_ncluster = s.nclusters; };
  add(std::move(c));
}

template <class T>
void add_type() {
  // Mapped rows.
  add_case<T>(false, {8, 12, 3, {5, 2}, 2});
  add_case<T>(false, {8, 10, 4, {7, 0, 3}, 3, 12, "columns past the last group"});
  add_case<T>(false, {6, 64, 16, {1, 4, 1, 1}, 4, 12, "rows named again"});
  add_case<T>(false, {300, 4096, 128, shuffled(300, 1), 300});
  add_case<T>(false, {5, 4096, 1024, {3}, 1, 8});  // smallm: 4 groups, 8 clusters
  add_case<T>(false, {5, 8192, 2048, {4, 0}, 2, 8});  // 8 groups: H 6144
  add_case<T>(false, {4, 3072, 1536, {1, 2, 3}, 3, 2});
  add_case<T>(false, {4, 3074, 1537, {1, 2, 3}, 3, 2});
  add_case<T>(false, {3, 24577 * 2, 24577, {2, 0}, 2, 2});
  add_case<T>(false, {2, 30000, 3, {1, 0}, 2, 1, "10000 groups a row"});
  add_case<T>(false, {5000, 4096, 128, shuffled(5000, 2), 5000, 8, "two launches"});
  add_case<T>(false, {2, 13000, 1, {1, 0, 1}, 3, 1, "13000 groups a row: one entry a launch"});
  add_case<T>(false, {8, 12, 4, {}, 3});
  add_case<T>(false, {7, 10, 4, {}, 0});
  // Received rows.
  add_case<T>(true, {8, 12, 3, {3, 1}, 2});
  add_case<T>(true, {8, 12, 3, {0, 0}, 2});
  add_case<T>(true, {8, 12, 4, {-2, 4}, 2});
  add_case<T>(true, {10, 20, 5, {3, 2, 3}, 3, 12, "row 9 in no block"});
  add_case<T>(true, {10, 22, 5, {1, 3, 0}, 3});
  add_case<T>(true, {64, 4096, 128, {16, 0, 9, 16}, 4});
  add_case<T>(true, {3, 30000, 30000, {1, 1, 1}, 3, 2});
  add_case<T>(true, {8, 12, 4, {}, 2});
}

// Codes large enough to bypass the caches, groups of 128 and of 96 (not a
// whole number of cache lines).
template <class T>
void add_streamed() {
  add_case<T>(false, {2100, 4096, 128, shuffled(2100, 3), 2100});
  add_case<T>(true, {2112, 4128, 96, std::vector<int32_t>(32, 66), 32});
}

}  // namespace

OPCHECK_CASES(per_token_quant_unt) {
  add_type<float16>();
  add_type<float>();
  add_type<bfloat16>();
  add_streamed<float16>();
  add_streamed<bfloat16>();
  for (auto [m, n] : {std::pair<int64_t, int64_t>{4096, 4096}, {16384, 8192}}) {
    add_case<float16>(false, {m, n, 128, shuffled(m, 5), m}, true);
    add_case<bfloat16>(false, {m, n, 128, shuffled(m, 5), m}, true);
    const std::vector<int32_t> full(64, int32_t(m / 64));
    add_case<float16>(true, {m, n, 128, full, 64}, true);
    add_case<bfloat16>(true, {m, n, 128, full, 64}, true);
  }
}
