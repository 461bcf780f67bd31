#include "cases.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "ryx/runtime.h"

namespace opcheck {
namespace {

std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

// The family of the cases being registered (Registering).
std::string& registering_family() {
  static std::string family;
  return family;
}

std::string family_of(const std::string& file) {
  const size_t wrapper = file.find("/wrapper/");
  if (wrapper != std::string::npos) {
    const size_t from = wrapper + 9;
    return file.substr(from, file.find('/', from) - from);
  }
  if (file.find("platform/api/") != std::string::npos) return "ryxapi";
  const size_t last = file.rfind('/');
  if (last == std::string::npos || last == 0) return "other";
  const size_t before = file.rfind('/', last - 1);
  return file.substr(before + 1, last - before - 1);
}

// Buffers of one case in one context's memory.
class Placed {
 public:
  Placed(Context* ctx, const CaseData& data) : device_(ctx->_dev.type_ != quarn::ryx::api::CPU) {
    for (const Buffer& b : data.in) in.push_back(place(b));
    for (const Buffer& b : data.out) out.push_back(place(b));
  }
  ~Placed() {
    for (void* p : owned_) {
      if (device_) ryx_free(p);
      else std::free(p);
    }
  }
  bool ok() const { return ok_; }

  // The output's bytes; false when the device would not give them back.
  bool read(size_t i, size_t bytes, std::vector<unsigned char>& v) const {
    v.assign(bytes, 0);
    if (bytes == 0) return true;
    if (device_) return ryx_memcpy(v.data(), out[i], bytes, RYX_DEVICE_TO_HOST) == 0;
    std::memcpy(v.data(), out[i], bytes);
    return true;
  }

  Pointers in, out;

 private:
  void* place(const Buffer& b) {
    const size_t bytes = std::max<size_t>(b.bytes.size(), 1);
    void* p = nullptr;
    if (device_) {
      if (ryx_malloc(&p, bytes, RYX_MEM_GM) != 0)
        ok_ = false;
      else if (!b.bytes.empty() &&
               ryx_memcpy(p, b.bytes.data(), b.bytes.size(), RYX_HOST_TO_DEVICE) != 0)
        ok_ = false;
    } else {
      p = std::malloc(bytes);
      if (p == nullptr) ok_ = false;
      else if (!b.bytes.empty()) std::memcpy(p, b.bytes.data(), b.bytes.size());
    }
    if (p) owned_.push_back(p);
    return p;
  }

  bool device_;
  bool ok_ = true;
  std::vector<void*> owned_;
};

double value_of(Elem e, const unsigned char* p) {
  switch (e) {
    case Elem::F32: { float v; std::memcpy(&v, p, 4); return v; }
    case Elem::F16: { float16 v; std::memcpy(&v, p, 2); return float(v); }
    case Elem::BF16: { bfloat16 v; std::memcpy(&v, p, 2); return float(v); }
    case Elem::F64: { double v; std::memcpy(&v, p, 8); return v; }
    case Elem::I8: return double(*reinterpret_cast<const signed char*>(p));
    case Elem::I16: { short v; std::memcpy(&v, p, 2); return v; }
    case Elem::I32: { int v; std::memcpy(&v, p, 4); return v; }
    case Elem::I64: { long v; std::memcpy(&v, p, 8); return double(v); }
    case Elem::U8: return double(*p);
    case Elem::Bool: return double(*p);
  }
  return 0;
}

bool is_float(Elem e) { return e == Elem::F32 || e == Elem::F16 || e == Elem::BF16 || e == Elem::F64; }

// The floating element's bit pattern as an integer that orders like its value
// (both zeros at 0), so that two values' distance counts the values between.
int64_t ordered(Elem e, const unsigned char* p) {
  const size_t es = elem_size(e);
  uint64_t w = 0;
  std::memcpy(&w, p, es);  // little-endian
  const int bits = int(8 * es);
  const uint64_t sign = uint64_t(1) << (bits - 1);
  const int64_t magnitude = int64_t(w & (sign - 1));
  return (w & sign) ? -magnitude : magnitude;
}

// Compares one output element by element, records its largest difference and
// returns the index of the first element outside the tolerance, or -1.
long compare(const Buffer& b, const std::vector<unsigned char>& host,
             const std::vector<unsigned char>& dev, const Tolerance& tol, Difference& diff,
             std::string& why) {
  const size_t es = elem_size(b.elem);
  const bool floating = is_float(b.elem);
  diff = Difference{b.elem};
  long first = -1;
  for (size_t i = 0; i < b.count; ++i) {
    const unsigned char* h = host.data() + i * es;
    const unsigned char* d = dev.data() + i * es;
    if (std::memcmp(h, d, es) == 0) continue;
    ++diff.elements;
    const double hv = value_of(b.elem, h), dv = value_of(b.elem, d);
    bool within = false;
    if (floating && std::isnan(hv) && std::isnan(dv)) {
      ++diff.nans;
      within = !tol.exact();
    } else if (std::isfinite(hv) && std::isfinite(dv)) {
      const double delta = std::fabs(hv - dv);
      diff.largest = std::max(diff.largest, delta);
      if (floating) {
        const int64_t apart = ordered(b.elem, h) - ordered(b.elem, d);
        const long ulps = long(apart < 0 ? -apart : apart);
        diff.ulps = std::max(diff.ulps, ulps);
        within = delta <= tol.atol + tol.rtol * std::fabs(hv) || ulps <= long(tol.ulps);
      } else {
        within = delta <= double(tol.steps);
      }
    }
    if (within || first >= 0) continue;
    char buf[160];
    std::snprintf(buf, sizeof buf, "element %zu: host %.9g, device %.9g", i, hv, dv);
    why = buf;
    first = long(i);
  }
  return first;
}

std::unique_ptr<Context> make_context(quarn::ryx::api::DeviceType type, const Case& c) {
  auto ctx = std::make_unique<Context>(type);
  if (type == quarn::ryx::api::CPU) ctx->_dev.type_compared_to_cpu = quarn::ryx::api::RYX3;
  if (c.configure) c.configure(ctx.get());
  return ctx;
}

CaseData make_data(const Case& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  CaseData data;
  c.make(rng, data);
  return data;
}

}  // namespace

size_t elem_size(Elem e) {
  switch (e) {
    case Elem::F32: case Elem::I32: return 4;
    case Elem::F16: case Elem::BF16: case Elem::I16: return 2;
    case Elem::F64: case Elem::I64: return 8;
    case Elem::I8: case Elem::U8: case Elem::Bool: return 1;
  }
  return 1;
}

Registering::Registering(const char* file) { registering_family() = family_of(file); }
Registering::~Registering() { registering_family().clear(); }

void add(Case c) {
  if (c.family.empty()) c.family = registering_family();
  registry().push_back(std::move(c));
}
const std::vector<Case>& all() { return registry(); }

std::string label(const Case& c) { return c.op + "<" + c.types + "> " + c.size; }

Outcome check(const Case& c, uint64_t seed) {
  Outcome o;
  const CaseData data = make_data(c, seed);
  auto host = make_context(quarn::ryx::api::CPU, c);
  auto dev = make_context(quarn::ryx::api::RYX3, c);
  Placed hp(host.get(), data), dp(dev.get(), data);
  if (!hp.ok() || !dp.ok()) {
    o.why = "no memory for the case's buffers";
    return o;
  }
  o.host_status = c.run(host.get(), hp.in, hp.out);
  o.device_status = c.run(dev.get(), dp.in, dp.out);
  const int waited = ryx_wait(dev->ryx_stream);
  if (o.host_status != o.device_status) {
    o.why = "status: host " + std::to_string(o.host_status) + ", device " +
            std::to_string(o.device_status);
    return o;
  }
  if (waited != 0) {
    o.why = "device stream failed with status " + std::to_string(waited);
    return o;
  }
  for (size_t i = 0; i < data.out.size(); ++i) {
    const Buffer& b = data.out[i];
    std::vector<unsigned char> hv, dv;
    if (!hp.read(i, b.bytes.size(), hv) || !dp.read(i, b.bytes.size(), dv)) {
      o.why = "output " + std::to_string(i) + " could not be read back";
      return o;
    }
    std::string why;
    const Tolerance& tol = i < c.out_tol.size() ? c.out_tol[i] : c.tol;
    o.diffs.emplace_back();
    if (compare(b, hv, dv, tol, o.diffs.back(), why) >= 0) {
      o.why = "output " + std::to_string(i) + " " + why;
      return o;
    }
  }
  o.ok = true;
  return o;
}

bool Outcome::identical() const {
  return std::all_of(diffs.begin(), diffs.end(), [](const Difference& d) { return d.elements == 0; });
}

std::string largest_differences(const Outcome& o) {
  std::string s;
  for (size_t i = 0; i < o.diffs.size(); ++i) {
    const Difference& d = o.diffs[i];
    if (d.elements == 0) continue;
    char buf[96];
    if (d.elements == d.nans)
      std::snprintf(buf, sizeof buf, "out%zu NaN payloads", i);
    else if (is_float(d.elem))
      std::snprintf(buf, sizeof buf, "out%zu %ld ulp (%.2g)", i, d.ulps, d.largest);
    else
      std::snprintf(buf, sizeof buf, "out%zu %.0f", i, d.largest);
    if (!s.empty()) s += ", ";
    s += buf;
  }
  return s;
}

double traffic_bytes(const Case& c, uint64_t seed) {
  if (c.bytes >= 0) return c.bytes;
  const CaseData d = make_data(c, seed);
  double bytes = 0;
  for (const Buffer& b : d.in) bytes += double(b.bytes.size());
  for (const Buffer& b : d.out) bytes += double(b.bytes.size());
  return bytes;
}

Timing time_device(const Case& c, uint64_t seed, double min_seconds, double bytes) {
  using clock = std::chrono::steady_clock;
  Timing t;
  const CaseData data = make_data(c, seed);
  auto dev = make_context(quarn::ryx::api::RYX3, c);
  Placed dp(dev.get(), data);
  if (!dp.ok()) return t;
  RYXStream stream = dev->ryx_stream;
  // Runs f in batches until min_seconds have passed; seconds per call.
  auto per_call = [&](const std::function<void()>& f) {
    long calls = 0, batch = 1;
    double elapsed = 0;
    const auto start = clock::now();
    while (elapsed < min_seconds) {
      for (long i = 0; i < batch; ++i) f();
      if (ryx_wait(stream) != 0) return -1.0;
      calls += batch;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
      if (batch < 64) batch *= 2;
    }
    return elapsed / double(calls);
  };
  // The copy: half the case's traffic each way, in buffers of its own, at
  // most 256 MiB each. A case that moves more (one that reuses its buffers,
  // as the layers of a block copy do) would otherwise ask the arena for
  // more than it holds, beside the case's own buffers, and get nothing; a
  // copy of that size already streams from memory, so the rate is the same.
  constexpr size_t kMostCopied = size_t(256) << 20;
  const size_t half = std::clamp<size_t>(size_t(bytes / 2), 1, kMostCopied);
  void* from = nullptr;
  void* to = nullptr;
  const bool have_copy =
      ryx_malloc(&from, half, RYX_MEM_GM) == 0 && ryx_malloc(&to, half, RYX_MEM_GM) == 0;
  auto copy_rate = [&] {
    if (!have_copy) return 0.0;
    const double s =
        per_call([&] { ryx_memcpy_async(to, from, half, RYX_DEVICE_TO_DEVICE, stream); });
    return s > 0 ? 2.0 * double(half) / s : 0.0;
  };
  // Warm up: first touch of the pages and of any per-context tables. The
  // copy's source is written, so that its reads are of memory, not of the
  // zero page behind untouched memory.
  for (int i = 0; i < 2; ++i) c.run(dev.get(), dp.in, dp.out);
  if (have_copy) {
    ryx_memset_async(from, 0x5A, half, stream);
    ryx_memcpy_async(to, from, half, RYX_DEVICE_TO_DEVICE, stream);
  }
  // The case and the copy take turns, twice each, and each keeps its better
  // pass: a stretch of the host's time lost to other work then costs one
  // side no more than the other.
  if (ryx_wait(stream) == 0) {
    auto case_time = [&] { return per_call([&] { c.run(dev.get(), dp.in, dp.out); }); };
    const double copy1 = copy_rate();
    const double case1 = case_time();
    const double copy2 = copy_rate();
    const double case2 = case_time();
    t.seconds = case1 > 0 && case2 > 0 ? std::min(case1, case2) : -1.0;
    t.copy_rate = std::max(copy1, copy2);
  }
  if (from) ryx_free(from);
  if (to) ryx_free(to);
  return t;
}

// The first row: a plain device-to-device copy by the runtime, next to which
// every operator's throughput can be read.
OPCHECK_CASES(runtime_copy) {
  for (auto [n, perf] : {std::pair{size_t(1) << 20, false}, {size_t(256) << 20, true}}) {
    Case c;
    c.op = "device_copy";
    c.family = "runtime";
    c.types = "bytes";
    c.size = "n=" + std::to_string(n);
    c.perf = perf;
    c.make = [n = n](std::mt19937_64& rng, CaseData& d) {
      auto in = d.add_in<unsigned char>(n);
      for (auto& v : in) v = (unsigned char)rng();
      d.add_out<unsigned char>(n);
    };
    c.run = [n = n](Context* ctx, const Pointers& in, const Pointers& out) {
      if (ctx->_dev.type_ == quarn::ryx::api::CPU) {
        std::memcpy(out[0], in[0], n);
        return 0;
      }
      return ryx_memcpy_async(out[0], in[0], n, RYX_DEVICE_TO_DEVICE, ctx->ryx_stream);
    };
    add(std::move(c));
  }
}

}  // namespace opcheck
