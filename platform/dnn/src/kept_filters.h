// Filters kept in the layout a convolution reads them in, from call to call.
// A model passes the same filter buffers, unchanged, to every call of a
// layer, and putting a large filter into oneDNN's layout costs as much as a
// tenth of the call; but nothing stops a caller from changing a filter in
// place, or freeing it and passing new values at the same address. So a kept
// copy is used only while a digest of the caller's bytes, taken on every
// call, matches the one taken when the copy was made: a pass that only reads
// the filter, where making the copy reads it and writes a copy as large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace quarn::ryx::ryxnn::detail {

// Host memory of 64-byte alignment that grows to the largest request and is
// kept for the next.
class Buffer {
 public:
  void* bytes(size_t count) {
    if (count > size_) {
      data_.reset(static_cast<char*>(::operator new[](count, std::align_val_t(64))));
      size_ = count;
    }
    return data_.get();
  }
  const void* get() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::unique_ptr<char[], Free> data_;
  size_t size_ = 0;
};

// 512 bits of the bytes [p, p + count), in every bit a function of all of
// them and of their places: each 64-bit word goes into one of 32 chains, h =
// f(h ^ word) with f a bijection of 64-bit words that mixes all its bits
// (multiply by an odd constant, fold the high half down), so a change at one
// place always changes the digest, and any other change leaves it as it was
// only by a coincidence of 64-bit values. The bytes in pieces over the
// runtime's threads, the pieces' digests combined in their order.
struct Digest {
  uint64_t v[8];
  bool operator==(const Digest& o) const {
    for (int i = 0; i < 8; ++i)
      if (v[i] != o.v[i]) return false;
    return true;
  }
};
Digest digest(const void* p, size_t count);

// A filter in a convolution's layout: `data` while the caller's bytes have
// `digest`.
struct KeptFilter {
  Digest digest{};
  Buffer buf;
  const void* data = nullptr;
  size_t bytes = 0;
};

// The copy kept for `key` (the caller's filter address, its types and the
// layout it was made for) if its digest is `d`, else null.
std::shared_ptr<const KeptFilter> find_filter(const std::string& key, const Digest& d);

// Keeps `f` for `key` in place of what was kept for it. At most
// kKeptFilterBytes of copies are kept; the least recently used go first.
inline constexpr size_t kKeptFilterBytes = size_t(1) << 30;
void keep_filter(const std::string& key, std::shared_ptr<const KeptFilter> f);

}  // namespace quarn::ryx::ryxnn::detail
