/*
 * A model is turned into one byte buffer and back, with the file functions as thin wrappers around
 * that. The encoder appends the header fields, each tensor's name, type, shape and data, and
 * finally a checksum. The decoder reads the same fields in the same order, so a change to one side
 * needs the same change on the other and a new version number. It checks the checksum first, then
 * each size as it is read, and last compares the tensors with the list derived from the header's
 * dimensions.
 */
#include "tlm_file.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tiny_lm {
namespace {

// Builds the table for the common reflected CRC-32, low bit first, so each data byte costs one
// lookup instead of eight shifts. Entry 128 shows the rule: seven shifts bring its single bit down
// to 1, and the eighth step yields 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

size_t elem_size(ElemType t) { return t == ElemType::kFloat16 ? 2 : 4; }

class Writer {
 public:
  // The width of T is the width in the file, which is why encode casts its sizes to an exact
  // integer type before calling this.
  template <class T>
  void put(T v) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the host is little-endian (x86-64)
    out.insert(out.end(), b, b + sizeof(T));
  }
  void put_bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  std::vector<uint8_t> out;
};

// A bounds-checked cursor over bytes it does not own; pointers from take() are valid only as long
// as the caller's buffer.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  template <class T>
  T get() {
    T v;
    // Fields follow each other without padding, so a value may sit at an unaligned address; memcpy
    // reads it where a pointer cast could not.
    std::memcpy(&v, take(sizeof(T)), sizeof(T));
    return v;
  }
  const uint8_t* take(size_t n) {
    // pos_ never exceeds n_, so the subtraction cannot wrap, whereas pos_ + n could for a huge n.
    if (n > n_ - pos_) throw FileError("truncated: the file ends inside its contents");
    const uint8_t* r = p_ + pos_;
    pos_ += n;
    return r;
  }
  size_t left() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

uint64_t FileTensor::numel() const {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

// The inversions on entry and exit cancel between calls, so passing one piece's result as crc for
// the next piece gives the checksum of both joined.
uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

std::vector<uint8_t> encode(const ModelFile& f) {
  Writer w;
  w.put_bytes(kMagic, sizeof kMagic);
  w.put(kVersion);
  w.put(f.seed);
  const ModelDims& d = f.dims;
  for (uint32_t v : {d.layers, d.hidden, d.heads, d.kv_heads, d.head_dim, d.ffn, d.vocab,
                     d.max_positions})
    w.put(v);
  w.put(d.rms_eps);
  w.put(d.rope_base);
  w.put(uint32_t(f.tensors.size()));
  for (const auto& [name, t] : f.tensors) {
    w.put(uint16_t(name.size()));
    w.put_bytes(name.data(), name.size());
    w.put(uint8_t(t.type));
    w.put(uint8_t(t.shape.size()));
    for (uint64_t s : t.shape) w.put(s);
    // The byte count is not stored: decode derives it from shape and type, so bytes must hold
    // exactly numel() elements.
    w.put_bytes(t.bytes.data(), t.bytes.size());
  }
  // The checksum is computed before put appends it, so it covers the buffer from the magic up to
  // here.
  w.put(crc32(w.out.data(), w.out.size()));
  // A member of a local is not moved implicitly on return; without std::move the whole buffer
  // would be copied.
  return std::move(w.out);
}

ModelFile decode(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw FileError("not a tiny_lm model file (bad magic)");
  if (bytes.size() < sizeof kMagic + 8) throw FileError("truncated: no room for the header");
  Reader r(bytes.data() + sizeof kMagic, bytes.size() - sizeof kMagic);
  // The version is tested before the checksum, so a file of another version is reported as such
  // and not as damaged.
  const uint32_t version = r.get<uint32_t>();
  if (version != kVersion)
    throw FileError("unsupported model file version " + std::to_string(version) +
                    " (this build reads version " + std::to_string(kVersion) + ")");
  // The CRC guards everything after the version; check it before trusting
  // any size in the file.
  if (bytes.size() < sizeof kMagic + 4 + 4)
    throw FileError("truncated: no room for the checksum");
  uint32_t stored;
  std::memcpy(&stored, bytes.data() + bytes.size() - 4, 4);
  if (crc32(bytes.data(), bytes.size() - 4) != stored)
    throw FileError("checksum mismatch: the file is damaged or truncated");
  // This view leaves out the magic, the version and the trailing checksum, so an exact parse ends
  // with nothing left.
  Reader body(bytes.data() + sizeof kMagic + 4, bytes.size() - sizeof kMagic - 4 - 4);

  ModelFile f;
  f.seed = body.get<uint32_t>();
  ModelDims& d = f.dims;
  for (uint32_t* v : {&d.layers, &d.hidden, &d.heads, &d.kv_heads, &d.head_dim, &d.ffn, &d.vocab,
                      &d.max_positions})
    *v = body.get<uint32_t>();
  d.rms_eps = body.get<float>();
  d.rope_base = body.get<float>();
  const uint32_t count = body.get<uint32_t>();
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t len = body.get<uint16_t>();
    // The pointer stays valid while later fields are read, since take only moves the position; the
    // name is copied at the emplace below.
    const uint8_t* name = body.take(len);
    FileTensor t;
    const uint8_t type = body.get<uint8_t>();
    if (type > 1) throw FileError("tensor " + std::to_string(i) + ": unknown element type");
    t.type = ElemType(type);
    const uint8_t rank = body.get<uint8_t>();
    if (rank < 1 || rank > 4) throw FileError("tensor " + std::to_string(i) + ": bad rank");
    uint64_t numel = 1;
    for (uint8_t k = 0; k < rank; ++k) {
      const uint64_t s = body.get<uint64_t>();
      // Dividing the limit avoids overflow in the product, and the zero test must come first to
      // protect the division. With numel 2^20 and s 2^21, the limit is 2^19, so the tensor is
      // refused.
      if (s == 0 || s > (uint64_t(1) << 32) || numel > (uint64_t(1) << 40) / s)
        throw FileError("tensor " + std::to_string(i) + ": bad size");
      numel *= s;
      t.shape.push_back(s);
    }
    const uint64_t n = numel * elem_size(t.type);
    // Checked before assign, so a false size cannot cause a large allocation. The product above is
    // at most 2^42 and fits in 64 bits.
    if (n > body.left()) throw FileError("truncated: a tensor's data runs past the end");
    const uint8_t* p = body.take(size_t(n));
    t.bytes.assign(p, p + n);
    // emplace leaves the first entry in place when a name repeats, which makes the map smaller
    // than count; the test after the loop relies on that.
    f.tensors.emplace(std::string(reinterpret_cast<const char*>(name), len), std::move(t));
  }
  if (body.left() != 0) throw FileError("bad size: bytes after the last tensor");
  if (f.tensors.size() != count) throw FileError("two tensors have one name");

  // The order matters: kv_heads > 0 guards the modulo after it. A NaN rms_eps or rope_base fails
  // its comparison too. The layer limit also bounds the list built by expected_tensors.
  const bool dims_ok = d.layers <= 256 && d.hidden > 0 && d.heads > 0 && d.kv_heads > 0 &&
                       d.heads % d.kv_heads == 0 && d.head_dim > 0 && d.head_dim % 2 == 0 &&
                       d.ffn > 0 && d.vocab > 0 && d.max_positions > 0 &&
                       d.hidden == d.heads * d.head_dim && d.rms_eps > 0 && d.rope_base > 0;
  if (!dims_ok) throw FileError("the dimensions in the header do not describe a model");
  const auto expected = expected_tensors(d);
  for (const auto& [name, want] : expected) {
    auto it = f.tensors.find(name);
    if (it == f.tensors.end()) throw FileError("tensor " + name + " is missing");
    if (it->second.type != want.first || it->second.shape != want.second)
      throw FileError("tensor " + name + " has the wrong type or shape for the header's dims");
  }
  // Each expected name was found above, so equal sizes mean there are no others.
  if (f.tensors.size() != expected.size()) throw FileError("the file holds unknown tensors");
  return f;
}

void write_file(const std::string& path, const ModelFile& f) {
  // Encoding comes first, so an existing file is not truncated until the new bytes are ready.
  const std::vector<uint8_t> bytes = encode(f);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the test that follows.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

ModelFile read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot open " + path);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FileError("cannot read " + path);
  return decode(bytes);
}

std::string layer_name(uint32_t layer, const char* what) {
  return "layers." + std::to_string(layer) + "." + what;
}

// Maps each required name to its type and exact shape: three tensors for the model plus six per
// layer, so 2 layers give 15. decode accepts no other set, so a new tensor must be added here.
std::map<std::string, std::pair<ElemType, std::vector<uint64_t>>> expected_tensors(
    const ModelDims& d) {
  using V = std::vector<uint64_t>;
  const auto f16 = ElemType::kFloat16, f32 = ElemType::kFloat32;
  std::map<std::string, std::pair<ElemType, V>> m;
  m["embedding"] = {f16, V{d.vocab, d.hidden}};
  m["final_norm"] = {f32, V{d.hidden}};
  m["lm_head"] = {f16, V{d.vocab, d.hidden}};
  for (uint32_t l = 0; l < d.layers; ++l) {
    m[layer_name(l, "input_norm")] = {f32, V{d.hidden}};
    m[layer_name(l, "qkv")] = {f16, V{d.qkv_rows(), d.hidden}};
    m[layer_name(l, "attn_out")] = {f16, V{d.hidden, d.q_width()}};
    m[layer_name(l, "post_norm")] = {f32, V{d.hidden}};
    // fc1 has twice ffn rows while fc2 takes ffn inputs; widening the 2 first keeps the product
    // from wrapping at 32 bits.
    m[layer_name(l, "fc1")] = {f16, V{uint64_t(2) * d.ffn, d.hidden}};
    m[layer_name(l, "fc2")] = {f16, V{d.hidden, d.ffn}};
  }
  return m;
}

}  // namespace tiny_lm
