// The table of bad calls. A row builds its arguments in guarded buffers of a
// Probe, calls one exported entry as a careless or hostile caller would, and
// states what a sound library answers: the status, the report it keeps (or
// the exception a block's check throws), and the stream's next wait. The
// harness (probe_test.cpp) then checks that no guard byte around any buffer
// changed and, unless the row says the call may write, that no buffer changed
// at all. Each row is a test of its own, so under CTest each runs in its own
// process and a crash fails that row alone.
//
// An operator family adds its rows in a source of its own:
//
//   PROBE_ROWS(sort) {
//     probe::add({"sort", "x_is_y", probe::CPU, {.status = 1, .kind = "compare_fail", ...},
//                 [](probe::Probe& p) { ... return infer_ops::sort<...>(p.ctx(), ...); }});
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ryxapi/context.h"

namespace probe {

enum Where { CPU, RYX3 };

// A length past what any buffer holds, and the texts of the check that a call
// finds no scratch for it.
constexpr int64_t k2p61 = int64_t(1) << 61;
inline const std::vector<std::string> kNoScratch = {"ptr(0)", "!=", "nullptr"};

struct Want {
  int status = 1;
  // The context's last report; not compared when kind is empty. line 0 and
  // empty texts are not compared either.
  std::string kind{};
  std::string file{};
  int line = 0;
  std::vector<std::string> texts{};
  // A block's failed check: a part of the exception's message (status unused).
  std::string thrown{};
  // What the context's stream returns when waited for after the call (RYX3).
  int wait = 0;
  // The call may write its outputs (a device fault after processing what lay
  // inside the buffers); guard bytes are checked all the same.
  bool may_write = false;
};

class Probe {
 public:
  explicit Probe(Where where);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  quarn::ryx::api::Context* ctx() { return ctx_.get(); }
  Where where() const { return where_; }

  // n elements in the context's memory (device global memory on RYX3, the
  // host heap on the CPU), filled with a seeded pattern or a copy of init,
  // between guard zones.
  template <class T>
  T* buf(size_t n) {
    return static_cast<T*>(block(n * sizeof(T), nullptr, where_ == RYX3));
  }
  template <class T>
  T* buf(const std::vector<T>& init) {
    return static_cast<T*>(block(init.size() * sizeof(T), init.data(), where_ == RYX3));
  }
  // A braced list is the contents, also with one element ({0} is no count).
  template <class T>
  T* buf(std::initializer_list<T> init) {
    return buf<T>(std::vector<T>(init));
  }
  // n elements of guarded host heap memory, whatever the context.
  template <class T>
  T* host(size_t n) {
    return static_cast<T*>(block(n * sizeof(T), nullptr, false));
  }
  // Host memory at an address the device's address map takes for global
  // memory, outside every arena of the runtime (a page, watched like a
  // buffer); null when no such address could be mapped.
  template <class T>
  T* outside() {
    return static_cast<T*>(outside_page());
  }

  // Waits for the stream (RYX3; 0 on the CPU).
  int wait();
  // Guard zones intact everywhere and, unless may_write, every buffer as it
  // was made; reports each difference as a test failure.
  void check_buffers(bool may_write);

 private:
  struct Block;
  void* block(size_t bytes, const void* init, bool device);
  void* outside_page();

  Where where_;
  std::unique_ptr<quarn::ryx::api::Context> ctx_;
  std::vector<std::unique_ptr<Block>> blocks_;
};

struct Row {
  std::string family;  // the exported family (an export list's name), or the block library's part
  std::string name;    // unique within the family: letters, digits and '_'
  Where where = CPU;
  Want want{};
  std::function<int(Probe&)> call{};
  // The exported entry the row calls, where the family is a library whose
  // every entry keeps rows (the platform libraries).
  std::string entry{};
};

void add(Row row);
const std::vector<Row>& rows();

// Registers a family's rows before the tests are listed.
struct Registrar {
  explicit Registrar(void (*fn)()) { fn(); }
};
#define PROBE_ROWS(family)                                          \
  static void probe_rows_##family();                                \
  static const ::probe::Registrar probe_registrar_##family(probe_rows_##family); \
  static void probe_rows_##family()

}  // namespace probe
