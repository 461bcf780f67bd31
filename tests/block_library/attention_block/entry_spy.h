// An entry spy on the attention library: this test program defines every
// instantiation the blocks call, records which one a block reached with the
// arguments the tests look at, and forwards the call to the library's own
// definition (the next one of the same symbol after this program's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace entry_spy {

struct Call {
  std::string entry;     // entry and template arguments, as the spy names them
  float scale = 0;
  bool causal = false;
  bool mask = false;     // a mask pointer was passed
  const void* kv_lod = nullptr;  // the key/value offsets' host array (prefill)
  int64_t seq_num = -1;  // sequences (decoding, latent)
  int64_t heads = -1, kv_heads = -1;
  int64_t v_trans_threshold = 0;
  bool smooth = false;
};

const std::vector<Call>& calls();
void clear();

}  // namespace entry_spy
