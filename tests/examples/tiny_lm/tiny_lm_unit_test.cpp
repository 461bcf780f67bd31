// The parts of tiny_lm that need no context: the model file and its
// refusals, the seeded weights, the cache bookkeeping, sampling and the
// rotary tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "framework/float16.h"
#include "paged_cache.h"
#include "rotary.h"
#include "sampling.h"
#include "tlm_file.h"
#include "weights.h"

namespace {

using namespace tiny_lm;

ModelDims small_dims() {
  ModelDims d;
  d.layers = 2;
  d.hidden = 64;
  d.heads = 4;
  d.kv_heads = 2;
  d.head_dim = 16;
  d.ffn = 96;
  d.vocab = 50;
  d.max_positions = 40;
  return d;
}

// The bytes with the CRC at the end made right again (for refusals that must
// come from something other than the checksum).
std::vector<uint8_t> resealed(std::vector<uint8_t> b) {
  const uint32_t c = crc32(b.data(), b.size() - 4);
  std::memcpy(&b[b.size() - 4], &c, 4);
  return b;
}

std::string refusal(const std::vector<uint8_t>& b) {
  try {
    decode(b);
  } catch (const FileError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(TlmFile, Crc32IsTheIeeeChecksum) {
  const char* s = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(s), 9), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(TlmFile, RoundTripKeepsEveryByte) {
  const ModelFile f = make_weights(small_dims(), 7);
  const std::vector<uint8_t> bytes = encode(f);
  const ModelFile g = decode(bytes);
  EXPECT_EQ(g.seed, 7u);
  EXPECT_EQ(g.dims.layers, 2u);
  EXPECT_EQ(g.dims.vocab, 50u);
  EXPECT_FLOAT_EQ(g.dims.rms_eps, 1e-5f);
  ASSERT_EQ(g.tensors.size(), f.tensors.size());
  for (const auto& [name, t] : f.tensors) {
    const FileTensor& u = g.tensors.at(name);
    EXPECT_EQ(u.shape, t.shape) << name;
    EXPECT_EQ(u.bytes, t.bytes) << name;
  }
  EXPECT_EQ(encode(g), bytes);
}

TEST(TlmFile, RefusesDamagedFiles) {
  const std::vector<uint8_t> good = encode(make_weights(small_dims(), 3));
  // Every flipped byte is caught: magic, version, header, a name, data, CRC.
  for (size_t at : {size_t(0), size_t(8), size_t(20), size_t(62), good.size() / 2,
                    good.size() - 1}) {
    std::vector<uint8_t> b = good;
    b[at] ^= 0x10;
    EXPECT_NE(refusal(b), "accepted") << "byte " << at;
  }
  std::vector<uint8_t> b = good;
  b[0] = 'X';
  EXPECT_EQ(refusal(b), "not a tiny_lm model file (bad magic)");
  b = good;
  b[8] = 2;
  EXPECT_EQ(refusal(b), "unsupported model file version 2 (this build reads version 1)");
  b = good;
  b[good.size() / 2] ^= 1;
  EXPECT_EQ(refusal(b), "checksum mismatch: the file is damaged or truncated");
  for (size_t keep : {size_t(0), size_t(5), size_t(12), size_t(64), good.size() - 1}) {
    b.assign(good.begin(), good.begin() + ptrdiff_t(keep));
    EXPECT_NE(refusal(b), "accepted") << "kept " << keep;
  }
  // Well sealed but not a model: a trailing byte, a header that does not
  // match the tensors, a tensor cut short.
  b = good;
  b.insert(b.end() - 4, 0);
  EXPECT_EQ(refusal(resealed(b)), "bad size: bytes after the last tensor");
  b = good;
  b[16] = 3;  // three layers, two in the file
  EXPECT_EQ(refusal(resealed(b)), "tensor layers.2.attn_out is missing");
  b = good;
  b[20] = 65;  // hidden 65 != heads x head_dim
  EXPECT_EQ(refusal(resealed(b)), "the dimensions in the header do not describe a model");
  b = good;
  b.erase(b.end() - 6, b.end() - 4);
  EXPECT_EQ(refusal(resealed(b)), "truncated: a tensor's data runs past the end");
}

TEST(Weights, OneSeedOneFileInTheirRanges) {
  const ModelDims d = small_dims();
  const ModelFile a = make_weights(d, 11), b = make_weights(d, 11), c = make_weights(d, 12);
  EXPECT_EQ(encode(a), encode(b));
  EXPECT_NE(encode(a).size(), 0u);
  EXPECT_NE(a.tensors.at("embedding").bytes, c.tensors.at("embedding").bytes);
  for (const auto& [name, t] : a.tensors) {
    const size_t n = size_t(t.numel());
    double lo = 1e9, hi = -1e9;
    for (size_t i = 0; i < n; ++i) {
      double v;
      if (t.type == ElemType::kFloat32) {
        float f;
        std::memcpy(&f, &t.bytes[i * 4], 4);
        v = f;
      } else {
        uint16_t h;
        std::memcpy(&h, &t.bytes[i * 2], 2);
        v = float(float16(h, float16::from_bits()));
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (t.type == ElemType::kFloat32) {
      EXPECT_GE(lo, 0.9 - 1e-6) << name;
      EXPECT_LE(hi, 1.1 + 1e-6) << name;
    } else {
      const double bound = std::sqrt(3.0 / double(t.shape.back())) * (1 + 1e-3);
      EXPECT_GE(lo, -bound) << name;
      EXPECT_LE(hi, bound) << name;
      EXPECT_LT(lo, -bound / 2) << name;  // the range is used, not a corner of it
      EXPECT_GT(hi, bound / 2) << name;
    }
  }
  EXPECT_EQ(a.tensors.at("layers.1.fc1").shape, (std::vector<uint64_t>{192, 64}));
  EXPECT_EQ(a.tensors.at("layers.0.qkv").shape, (std::vector<uint64_t>{128, 64}));
}

TEST(PagedCache, ShuffledFreeListHandsOutEveryBlockOnce) {
  BlockPool pool(40, 5);
  std::vector<int> got;
  for (int i = 0; i < 40; ++i) got.push_back(pool.take());
  EXPECT_THROW(pool.take(), std::runtime_error);
  std::vector<int> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(sorted[size_t(i)], i);
  EXPECT_NE(got, sorted);  // out of order
  BlockPool again(40, 5);
  EXPECT_EQ(again.take(), got[0]);
}

TEST(PagedCache, SlotsAndBlockTable) {
  BlockPool pool(8, 9);
  std::vector<SequenceBlocks> seqs(2);
  seqs[0].grow_to(17, pool);  // two blocks
  seqs[1].grow_to(16, pool);  // one
  ASSERT_EQ(seqs[0].blocks().size(), 2u);
  ASSERT_EQ(seqs[1].blocks().size(), 1u);
  EXPECT_EQ(seqs[0].slot(0), seqs[0].blocks()[0] * 16);
  EXPECT_EQ(seqs[0].slot(16), seqs[0].blocks()[1] * 16);
  EXPECT_EQ(seqs[1].slot(15), seqs[1].blocks()[0] * 16 + 15);
  EXPECT_THROW(seqs[1].slot(16), std::out_of_range);
  seqs[1].grow_to(17, pool);
  EXPECT_EQ(seqs[1].blocks().size(), 2u);
  const std::vector<int32_t> t = block_table(seqs, 3);
  EXPECT_EQ(t, (std::vector<int32_t>{seqs[0].blocks()[0], seqs[0].blocks()[1], 0,
                                     seqs[1].blocks()[0], seqs[1].blocks()[1], 0}));
  EXPECT_THROW(block_table(seqs, 1), std::runtime_error);
  EXPECT_EQ(blocks_for(1), 1);
  EXPECT_EQ(blocks_for(16), 1);
  EXPECT_EQ(blocks_for(33), 3);
}

TEST(Sampling, GreedyAndSeededDraws) {
  const std::vector<float> l{0.5f, 2.0f, -1.0f, 2.0f, 1.9f};
  EXPECT_EQ(argmax(l.data(), 5), 1);  // the lower index of a tie
  EXPECT_FLOAT_EQ(top2_margin(l.data(), 5), 0.0f);
  EXPECT_FLOAT_EQ(top2_margin(l.data(), 3), 1.5f);
  Sampler greedy({}, 0);
  EXPECT_EQ(greedy.next(l.data(), 5), 1);
  // Top-k 1 is greedy; top-k 3 only ever draws 1, 3 or 4.
  Sampler k1({true, 1.0f, 1, 3}, 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(k1.next(l.data(), 5), 1);
  Sampler k3({true, 1.0f, 3, 3}, 0), same({true, 1.0f, 3, 3}, 0), other({true, 1.0f, 3, 4}, 0);
  std::set<int> seen;
  std::vector<int> a, b, c;
  for (int i = 0; i < 200; ++i) {
    a.push_back(k3.next(l.data(), 5));
    b.push_back(same.next(l.data(), 5));
    c.push_back(other.next(l.data(), 5));
    seen.insert(a.back());
  }
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(seen, (std::set<int>{1, 3, 4}));
  // A low temperature makes the draw greedy (the lower index of the tie
  // comes first among the candidates).
  Sampler cold({true, 1e-4f, 0, 3}, 0);
  const std::vector<float> m{0.0f, 3.0f, 2.0f};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(cold.next(m.data(), 3), 1);
}

TEST(Rotary, TablesOfBothLayouts) {
  const ModelDims d = small_dims();
  const std::vector<uint16_t> paged = paged_rotary_table(d);
  const std::vector<float> dense = dense_rotary_table(d);
  ASSERT_EQ(paged.size(), size_t(d.max_positions) * d.head_dim);
  ASSERT_EQ(dense.size(), 2 * size_t(d.max_positions) * d.head_dim);
  const size_t half = d.head_dim / 2, block = size_t(d.max_positions) * d.head_dim;
  auto h = [&](size_t i) { return double(float(float16(paged[i], float16::from_bits()))); };
  for (size_t i = 0; i < half; ++i) {
    EXPECT_EQ(h(i), 1.0);         // position 0: cos 1
    EXPECT_EQ(h(half + i), 0.0);  // sin 0
  }
  for (uint32_t p : {1u, 7u, 39u})
    for (size_t i = 0; i < half; ++i) {
      const double a = p * std::pow(10000.0, -2.0 * double(i) / d.head_dim);
      const size_t row = size_t(p) * d.head_dim;
      EXPECT_NEAR(h(row + i), std::cos(a), 1e-3);
      EXPECT_NEAR(h(row + half + i), std::sin(a), 1e-3);
      for (size_t e : {i, half + i}) {
        EXPECT_NEAR(dense[row + e], std::cos(a), 1e-6);
        EXPECT_NEAR(dense[block + row + e], std::sin(a), 1e-6);
      }
    }
}

}  // namespace
