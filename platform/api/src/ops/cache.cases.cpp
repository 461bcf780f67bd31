// Cases of the operator-API cache re-orderings for the device-versus-host
// comparison and opcheck: sequences of every length up to max_seq_len with
// empty ones among them, offsets given as host or as device arrays, and cache
// writes through a shuffled block table in both input layouts.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "cases.h"
#include "ryxapi/tensor_ops.h"

namespace {

using namespace opcheck;
namespace api = quarn::ryx::api;

// batch + 1 offsets of seeded lengths in [0, max_seq_len], the first
// sequence empty and one full.
std::vector<int> lengths_to_lod(int batch, int max_seq_len, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> lod(size_t(batch) + 1, 0);
  for (int b = 0; b < batch; ++b) {
    int len = int(rng() % uint64_t(max_seq_len + 1));
    if (b == 0) len = 0;
    if (b == batch / 2) len = max_seq_len;
    lod[size_t(b) + 1] = lod[size_t(b)] + len;
  }
  return lod;
}

// device_lod: the device context gets the offsets as a device array only.
void transpose_case(int batch, int max_seq_len, int heads, int head_dim, bool device_lod,
                    bool perf = false) {
  Case c{.op = "api::vsl_cache_transpose",
         .types = "float16,int",
         .size = "b=" + std::to_string(batch) + " s=" + std::to_string(max_seq_len) +
                 " h=" + std::to_string(heads) + " d=" + std::to_string(head_dim) +
                 (device_lod ? " device lod" : ""),
         .perf = perf};
  std::vector<int> lod = lengths_to_lod(batch, max_seq_len, uint64_t(batch * 31 + max_seq_len));
  if (perf) {  // the layer's full batch
    for (int b = 0; b <= batch; ++b) lod[size_t(b)] = b * max_seq_len;
  }
  const int64_t n = int64_t(batch) * max_seq_len * heads * head_dim;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<float16>(size_t(n)), rng);
    auto l = d.add_in<int>(lod.size());
    std::copy(lod.begin(), lod.end(), l.begin());
    d.add_out<float16>(size_t(n));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    api::VectorParam<int> vp{lod.data(), int64_t(lod.size()), nullptr};
    if (ctx->_dev.type_ == api::CPU) vp.cpu = static_cast<const int*>(in[1]);
    else if (device_lod) vp = {nullptr, int64_t(lod.size()), static_cast<int*>(in[1])};
    return api::vsl_cache_transpose<float16, int>(ctx, static_cast<const float16*>(in[0]),
                                                  static_cast<float16*>(out[0]), vp, batch,
                                                  max_seq_len, heads, head_dim);
  };
  c.bytes = 2.0 * double(lod.back()) * heads * head_dim * sizeof(float16);
  add(std::move(c));
}

// Sequences of seeded lengths written from seeded start positions into rows
// of a block table whose ids are a shuffled permutation of the cache blocks.
struct KvBatch {
  std::vector<int> lod, start, row, table;
  int64_t blocks = 0;
};

KvBatch kv_batch(int batch, int max_batch, int block_size, int blocks_per_seq, int max_len,
                 uint64_t seed) {
  std::mt19937_64 rng(seed);
  KvBatch k;
  k.lod.assign(size_t(batch) + 1, 0);
  const int cap = block_size * blocks_per_seq;
  std::vector<int> rows(static_cast<size_t>(max_batch));
  std::iota(rows.begin(), rows.end(), 0);
  std::shuffle(rows.begin(), rows.end(), rng);
  for (int m = 0; m < batch; ++m) {
    int len = int(rng() % uint64_t(max_len + 1));
    if (m == 1) len = 0;
    int s = int(rng() % uint64_t(cap - len + 1));
    if (m == 0) s = block_size - 1, len = std::min(3, cap - s);  // runs across a block edge
    k.lod[size_t(m) + 1] = k.lod[size_t(m)] + len;
    k.start.push_back(s);
    k.row.push_back(rows[size_t(m) % rows.size()]);
  }
  k.blocks = int64_t(max_batch) * blocks_per_seq;
  k.table.resize(size_t(k.blocks));
  std::iota(k.table.begin(), k.table.end(), 0);
  std::shuffle(k.table.begin(), k.table.end(), rng);
  return k;
}

void reshape_case(int batch, int heads, int head_dim, int max_batch, int block_size,
                  int blocks_per_seq, int max_len, const char* layout, bool perf = false) {
  Case c{.op = "api::reshape_cached_kv_v2",
         .types = "float16,float16,int",
         .size = "b=" + std::to_string(batch) + " h=" + std::to_string(heads) +
                 " d=" + std::to_string(head_dim) + " bs=" + std::to_string(block_size) + " " +
                 layout,
         .perf = perf};
  KvBatch kb = kv_batch(batch, max_batch, block_size, blocks_per_seq, max_len,
                        uint64_t(batch * 7 + heads + block_size));
  if (perf) {  // every sequence fills its own row from position 0
    for (int m = 0; m < batch; ++m) {
      kb.lod[size_t(m) + 1] = (m + 1) * max_len;
      kb.start[size_t(m)] = 0;
      kb.row[size_t(m)] = m;
    }
  }
  const int64_t tokens = kb.lod.back(), row = int64_t(heads) * head_dim;
  const int64_t cache_n = kb.blocks * heads * block_size * head_dim;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<float16>(size_t(tokens * row)), rng);
    fill_random(d.add_in<float16>(size_t(tokens * row)), rng);
    auto t = d.add_in<int>(kb.table.size());
    std::copy(kb.table.begin(), kb.table.end(), t.begin());
    d.add_out<float16>(size_t(cache_n));
    d.add_out<float16>(size_t(cache_n));
  };
  const std::string lay = layout;
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const api::VectorParam<int> lod{kb.lod.data(), int64_t(kb.lod.size()), nullptr};
    const api::VectorParam<int> start{kb.start.data(), int64_t(kb.start.size()), nullptr};
    const api::VectorParam<int> rows{kb.row.data(), int64_t(kb.row.size()), nullptr};
    return api::reshape_cached_kv_v2<float16, float16, int>(
        ctx, static_cast<const float16*>(in[0]), static_cast<const float16*>(in[1]),
        static_cast<float16*>(out[0]), static_cast<float16*>(out[1]),
        static_cast<const int*>(in[2]), lod, start, rows, batch, heads, head_dim, max_batch,
        block_size, blocks_per_seq, lay, "HLD", nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr);
  };
  c.bytes = 4.0 * double(tokens * row) * sizeof(float16);  // k and v read, then written
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(api_cache) {
  transpose_case(5, 33, 4, 64, false);
  transpose_case(5, 33, 4, 64, true);
  transpose_case(3, 130, 2, 8, false);
  transpose_case(1, 1, 1, 128, false);
  // Sequences of several pieces with a ragged last one; streamed outputs.
  transpose_case(3, 300, 4, 64, false);
  transpose_case(3, 300, 4, 64, true);
  transpose_case(2, 4100, 4, 256, true);
  for (const char* layout : {"BLHD", "BHLD"}) {
    reshape_case(6, 4, 64, 8, 16, 6, 40, layout);
    reshape_case(3, 2, 32, 3, 5, 9, 20, layout);
    reshape_case(4, 1, 128, 4, 1, 12, 12, layout);
  }
  // Thousands of token-major rows over 8 heads: written past the caches.
  reshape_case(5, 8, 128, 5, 16, 72, 1152, "BLHD");
  transpose_case(8, 2048, 8, 128, false, true);
  reshape_case(64, 8, 128, 64, 16, 128, 2048, "BLHD", true);
  reshape_case(64, 8, 128, 64, 16, 128, 2048, "BHLD", true);
}
