#include "kept_filters.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ryx/stream.h"

namespace quarn::ryx::ryxnn::detail {
namespace {

// Compiled for a baseline and for x86-64-v3 and -v4 (eight 64-bit products
// to an instruction there), chosen when the library is loaded.
#define RYXNN_DIGEST_MULTIVERSION \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

constexpr uint64_t kOdd = 0x9E3779B97F4A7C15ull;

// A bijection of 64-bit words: the product by an odd constant carries each
// bit into all higher ones, the fold carries the high half into the low one.
inline uint64_t mix(uint64_t z) {
  z *= kOdd;
  return z ^ (z >> 32);
}

constexpr int kChains = 32;                   // 256 bytes a step
constexpr size_t kPiece = size_t(128) << 10;  // bytes per piece over the threads

RYXNN_DIGEST_MULTIVERSION void digest_piece(const unsigned char* p, size_t count, uint64_t* out) {
  uint64_t h[kChains];
  for (int i = 0; i < kChains; ++i) h[i] = uint64_t(i + 1) * kOdd;
  size_t at = 0;
  for (; at + sizeof h <= count; at += sizeof h) {
    uint64_t w[kChains];
    std::memcpy(w, p + at, sizeof w);
    for (int i = 0; i < kChains; ++i) h[i] = mix(h[i] ^ w[i]);
  }
  if (at < count) {  // a short last step, zeros after it (the length goes in at the end)
    uint64_t w[kChains] = {};
    std::memcpy(w, p + at, count - at);
    for (int i = 0; i < kChains; ++i) h[i] = mix(h[i] ^ w[i]);
  }
  for (int l = 0; l < 8; ++l) {
    uint64_t s = h[l];
    for (int c = 1; c < kChains / 8; ++c) s = mix(s ^ h[c * 8 + l]);
    out[l] = s;
  }
}

struct Slot {
  std::shared_ptr<const KeptFilter> f;
  uint64_t used = 0;
};

struct Kept {
  std::mutex mu;
  std::unordered_map<std::string, Slot> slots;
  size_t bytes = 0;
  uint64_t clock = 0;

  void drop(std::unordered_map<std::string, Slot>::iterator it) {
    bytes -= it->second.f->bytes;
    slots.erase(it);
  }
};

Kept& kept() {
  static Kept* k = new Kept;  // lives to exit: stream workers may use it late
  return *k;
}

}  // namespace

Digest digest(const void* p, size_t count) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  const size_t pieces = std::max<size_t>(1, (count + kPiece - 1) / kPiece);
  std::vector<uint64_t> part(pieces * 8);
  auto one = [&](int64_t k) {
    const size_t at = size_t(k) * kPiece;
    digest_piece(b + at, std::min(kPiece, count - std::min(count, at)), part.data() + size_t(k) * 8);
  };
  if (pieces == 1) one(0);
  else ::ryx::parallel_for(int64_t(pieces), one);
  Digest d;
  for (int l = 0; l < 8; ++l) {
    uint64_t s = uint64_t(l + 1) * kOdd;
    for (size_t k = 0; k < pieces; ++k) s = mix(s ^ part[k * 8 + size_t(l)]);
    d.v[l] = mix(s ^ uint64_t(count));
  }
  return d;
}

std::shared_ptr<const KeptFilter> find_filter(const std::string& key, const Digest& d) {
  Kept& k = kept();
  std::lock_guard<std::mutex> lock(k.mu);
  auto it = k.slots.find(key);
  if (it == k.slots.end() || !(it->second.f->digest == d)) return nullptr;
  it->second.used = ++k.clock;
  return it->second.f;
}

void keep_filter(const std::string& key, std::shared_ptr<const KeptFilter> f) {
  Kept& k = kept();
  std::lock_guard<std::mutex> lock(k.mu);
  if (auto it = k.slots.find(key); it != k.slots.end()) k.drop(it);
  if (f->bytes > kKeptFilterBytes) return;
  while (k.bytes + f->bytes > kKeptFilterBytes) {
    auto oldest = k.slots.begin();
    for (auto it = k.slots.begin(); it != k.slots.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    k.drop(oldest);
  }
  k.bytes += f->bytes;
  k.slots[key] = Slot{std::move(f), ++k.clock};
}

}  // namespace quarn::ryx::ryxnn::detail
