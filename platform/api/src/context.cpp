#include "ryxapi/context.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ryx/runtime.h"
#include "state.h"

namespace quarn::ryx::api {
namespace {

struct Settings {
  int ncluster = 12;
  int nqtu = 12;
  size_t gm_workspace = size_t(1) << 30;
  size_t l3 = size_t(32) << 20;
  int debug_level = 0;
};

int read_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

size_t read_bytes(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const size_t n = ryx_parse_bytes(v);
  return n > 0 ? n : fallback;
}

// A debug level: decimal, or hexadecimal with 0x; anything else (or a
// negative value) leaves tracing off.
int read_level(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 0);
  return *end == '\0' && n >= 0 && n <= 0x7FFFFFFF ? int(n) : 0;
}

const Settings& settings() {
  static const Settings s = [] {
    Settings d;
    d.ncluster = read_int("RYXAPI_NCLUSTER", d.ncluster);
    d.nqtu = read_int("RYXAPI_NQTU", d.nqtu);
    d.gm_workspace = read_bytes("RYXAPI_GM_WORKSPACE_SIZE", d.gm_workspace);
    d.l3 = read_bytes("RYXAPI_L3_SIZE", d.l3);
    d.debug_level = read_level("RYXAPI_DEBUG_LEVEL");
    return d;
  }();
  return s;
}

// The runtime device whose memory a context of this type uses, or 0.
int memory_device(DeviceType type) {
  switch (type) {
    case RYX2: return RYX_DEVICE_RYX2;
    case RYX3:
    case RYX4:
    case RYX5: return RYX_DEVICE_RYX3;  // their address maps include the RYX3 ranges
    default: return 0;
  }
}

}  // namespace

const char* device_type_name(int type) {
  static const char* names[] = {"CPU", "RYX1", "RYX2", "RYX3", "RYX4", "RYX5"};
  return type >= 0 && type <= 5 ? names[type] : "UNKNOWN";
}

void BufferMgr::reset(void* base, size_t size) {
  _base = static_cast<char*>(base);
  _size = base ? size : 0;
  _top = 0;
  _marks.clear();
}

void* BufferMgr::alloc(ContextImpl*, size_t bytes, void*) {
  const size_t need = bytes == 0 ? kAlign : (bytes + kAlign - 1) / kAlign * kAlign;
  if (_base == nullptr || need < bytes || need > _size - _top) return nullptr;
  void* p = _base + _top;
  _top += need;
  return p;
}

void BufferMgr::save() { _marks.push_back(_top); }

void BufferMgr::restore(void*) {
  // Blocks given back here may be reused at once: all device writes are
  // stream-ordered behind the work that still reads them.
  if (_marks.empty()) {
    _top = 0;
    return;
  }
  _top = _marks.back();
  _marks.pop_back();
}

ContextImpl::ContextImpl(Context* ctx) : act_table_(ctx), state_(new State()) {}
ContextImpl::~ContextImpl() { delete state_; }

Context::Context(DeviceType type, ContextOptions options) {
  const Settings& s = settings();
  _dev.type_ = type;
  _ncluster = s.ncluster;
  _nqtu = s.nqtu;
  _max_debug_level = s.debug_level;
  impl = new ContextImpl(this);
  if (ryx_stream_create(&ryx_stream) != 0) ryx_stream = nullptr;
  const int dev = memory_device(type);
  if (dev == 0) return;
  ContextImpl::State* st = impl->state();
  const size_t gm = options.gm_workspace_bytes >= 0 ? size_t(options.gm_workspace_bytes) : s.gm_workspace;
  const size_t l3 = options.l3_bytes >= 0 ? size_t(options.l3_bytes) : s.l3;
  if (gm > 0 && ryx_malloc_on(dev, &st->gm_block, gm, RYX_MEM_GM) == 0) {
    _gm_mgr.reset(st->gm_block, gm);
  } else if (gm > 0) {
    std::fprintf(stderr, "[ryxapi] no device memory for a %zu-byte workspace\n", gm);
  }
  // The L3 window is shared by every context of the device; a context that
  // finds it full works from global memory alone.
  if (l3 > 0 && ryx_malloc_on(dev, &st->l3_block, l3, RYX_MEM_L3) == 0) _l3_mgr.reset(st->l3_block, l3);
}

Context::~Context() {
  if (ryx_stream) {
    ryx_wait(ryx_stream);
    ryx_stream_destroy(ryx_stream);
  }
  ContextImpl::State* st = impl->state();
  void* gm = st->gm_block;
  void* l3 = st->l3_block;
  delete impl;  // frees the activation tables first
  ryx_free(gm);
  ryx_free(l3);
}

int Context::debug_level() const {
  if (ContextImpl::State* st = state_of(this))
    st->debug_level_queries.fetch_add(1, std::memory_order_relaxed);
  return _max_debug_level;
}

}  // namespace quarn::ryx::api
