// The model file of tiny_lm (.tlm): the model's dimensions and its named
// tensors, all little-endian, closed by a CRC-32 of every byte before it.
//
//   offset  size  field
//   0       8     magic "TINYLM\r\n"
//   8       4     version (u32, 1)
//   12      4     seed the weights were drawn from (u32)
//   16      32    layers, hidden, heads, kv_heads, head_dim, ffn, vocab,
//                 max_positions (u32 each)
//   48      8     rms_eps, rope_base (f32 each)
//   56      4     tensor count (u32)
//   then per tensor:
//           2     name length (u16), then the name's bytes
//           1     element type (u8: 0 float32, 1 float16)
//           1     rank (u8, 1 to 4)
//           8*r   dimensions (u64 each)
//           ...   elements, row-major
//   last    4     CRC-32 (IEEE 802.3, reflected 0xEDB88320) of all the above
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tiny_lm {

// The shape of the model. Every size is positive; heads is a multiple of
// kv_heads.
struct ModelDims {
  uint32_t layers = 4;
  uint32_t hidden = 512;
  uint32_t heads = 8;
  uint32_t kv_heads = 2;
  uint32_t head_dim = 64;
  uint32_t ffn = 1408;  // FC1 has 2 * ffn rows: the gate rows, then the up rows
  uint32_t vocab = 2048;
  uint32_t max_positions = 512;
  float rms_eps = 1e-5f;
  float rope_base = 10000.0f;

  uint32_t q_width() const { return heads * head_dim; }
  uint32_t kv_width() const { return kv_heads * head_dim; }
  uint32_t qkv_rows() const { return q_width() + 2 * kv_width(); }
};

enum class ElemType : uint8_t { kFloat32 = 0, kFloat16 = 1 };

// One tensor: its element type, shape and raw little-endian bytes.
struct FileTensor {
  ElemType type = ElemType::kFloat32;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;

  uint64_t numel() const;
};

struct ModelFile {
  uint32_t seed = 0;
  ModelDims dims;
  std::map<std::string, FileTensor> tensors;  // written in name order
};

// A file that is not a well-formed .tlm; what() is one line.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr char kMagic[8] = {'T', 'I', 'N', 'Y', 'L', 'M', '\r', '\n'};
inline constexpr uint32_t kVersion = 1;

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0);

std::vector<uint8_t> encode(const ModelFile& f);
// Refuses (FileError) a bad magic, version or CRC, a size that does not add
// up (truncated, trailing bytes, a tensor whose bytes do not match its
// shape) and dimensions that cannot describe a model.
ModelFile decode(const std::vector<uint8_t>& bytes);

void write_file(const std::string& path, const ModelFile& f);
ModelFile read_file(const std::string& path);

// The tensor names of the model, and the shapes the dims give them.
std::string layer_name(uint32_t layer, const char* what);
std::map<std::string, std::pair<ElemType, std::vector<uint64_t>>> expected_tensors(
    const ModelDims& d);

}  // namespace tiny_lm
