/*
 * Turns failures into one stderr line plus a structured report kept in the context's ring, and
 * lets diag callers copy the rings out, empty them or set the context's switches. The failure
 * loggers print before they store, so a null or stateless context still gets its line and loses
 * just the stored report. Logged memory regions go to their ring without printing. Ring access
 * takes ring_mu, here or inside push_ring.
 */
#include "ryxapi/report.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "state.h"

namespace quarn::ryx::api {
namespace {

void keep(Context* ctx, diag::Report r) {
  if (ContextImpl::State* st = state_of(ctx)) push_ring(st, st->reports, std::move(r));
}

// {2, 3} becomes "{2, 3}" and an empty shape "{}".
std::string join(const std::vector<long>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "}";
}

void log_shape(Context* ctx, const char* file, int line, const std::vector<long>& shape) {
  std::fprintf(stderr, "[ryxapi] %s:%d: invalid shape %s\n", file, line, join(shape).c_str());
  diag::Report r{"invalid_shape", file, line, {}};
  for (long v : shape) r.texts.push_back(std::to_string(v));
  keep(ctx, std::move(r));
}

}  // namespace

void _log_compare_fail(Context* ctx, const char* file, int line, const std::string& lhs,
                       const std::string& op, const std::string& rhs) {
  std::fprintf(stderr, "[ryxapi] %s:%d: check failed: %s %s %s\n", file, line, lhs.c_str(),
               op.c_str(), rhs.c_str());
  keep(ctx, {"compare_fail", file, line, {lhs, op, rhs}});
}

void _log_invalid_shape(Context* ctx, const char* file, int line, const std::vector<long>& shape) {
  log_shape(ctx, file, line, shape);
}

void _log_invalid_shape(Context* ctx, const char* file, int line,
                        const std::initializer_list<long>& shape) {
  log_shape(ctx, file, line, std::vector<long>(shape));
}

void _log_invalid_memory(Context* ctx, memory_region& region) {
  diag::Report r{"invalid_memory", "", 0, {}};
  if (region.detail) {
    // The detail's path is "<file>:<line>".
    const std::string& path = region.detail->file_path;
    const size_t colon = path.rfind(':');
    r.file = path.substr(0, colon);
    if (colon != std::string::npos) r.line = std::atoi(path.c_str() + colon + 1);
    r.texts.push_back(region.detail->name);
  }
  std::fprintf(stderr,
               "[ryxapi] %s:%d: invalid memory region '%s': ptr %p, %zu dims, first extent %" PRId64
               ", %s, device %s\n",
               r.file.empty() ? "?" : r.file.c_str(), r.line,
               r.texts.empty() ? "" : r.texts[0].c_str(), region.ptr, region.shape.size(),
               region.shape.empty() ? int64_t(0) : region.shape[0],
               region.is_input ? "input" : "output", ctx ? device_type_name(ctx->_dev.type_) : "?");
  // The move comes last because the print above still reads r.file and r.texts.
  keep(ctx, std::move(r));
}

void _log_unimplement(Context* ctx, const char* file, int line) {
  std::fprintf(stderr, "[ryxapi] %s:%d: not implemented on device %s\n", file, line,
               ctx ? device_type_name(ctx->_dev.type_) : "?");
  keep(ctx, {"unimplement", file, line, {}});
}

void _log_kernel_fail(Context* ctx, const char* file, int line, int status) {
  std::fprintf(stderr, "[ryxapi] %s:%d: kernel start failed with status %d\n", file, line, status);
  keep(ctx, {"kernel_fail", file, line, {std::to_string(status)}});
}

void _log_memory(ContextStackGuard&, Context* ctx, memory_region& region) {
  if (ContextImpl::State* st = state_of(ctx))
    push_ring(st, st->regions, region.detail ? region.detail->name : std::string());
}

namespace diag {

// The member pointer picks the ring and fixes T. The copy is made under ring_mu, so the caller can
// walk the result while other threads keep pushing.
template <class T>
std::vector<T> copy_of(const Context* ctx, std::deque<T> ContextImpl::State::*ring) {
  ContextImpl::State* st = state_of(ctx);
  if (st == nullptr) return {};
  std::lock_guard<std::mutex> lock(st->ring_mu);
  const std::deque<T>& r = st->*ring;
  return std::vector<T>(r.begin(), r.end());
}

std::vector<Report> reports(const Context* ctx) {
  return copy_of(ctx, &ContextImpl::State::reports);
}

std::vector<std::string> traces(const Context* ctx) {
  return copy_of(ctx, &ContextImpl::State::traces);
}

std::vector<std::string> logged_regions(const Context* ctx) {
  return copy_of(ctx, &ContextImpl::State::regions);
}

// One lock spans all three rings, so no push lands between their clears. The switches and opcount
// keep their values.
void clear(Context* ctx) {
  if (ContextImpl::State* st = state_of(ctx)) {
    std::lock_guard<std::mutex> lock(st->ring_mu);
    st->reports.clear();
    st->traces.clear();
    st->regions.clear();
    st->debug_level_queries = 0;
  }
}

int debug_level_queries(const Context* ctx) {
  const ContextImpl::State* st = state_of(ctx);
  // Relaxed order is enough because the count publishes no other data.
  return st ? st->debug_level_queries.load(std::memory_order_relaxed) : 0;
}

// The switch is a plain bool that ring_mu does not cover, so set it from the thread currently
// using the context.
void set_check_precision(Context* ctx, bool on) {
  if (ContextImpl::State* st = state_of(ctx)) st->check_precision = on;
}

void set_checksum_accelerate(Context* ctx, bool on) {
  if (ContextImpl::State* st = state_of(ctx)) st->checksum_accelerate = on;
}

}  // namespace diag
}  // namespace quarn::ryx::api
