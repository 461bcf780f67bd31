// What the library keeps per context beyond the public members.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "ryxapi/context.h"
#include "ryxapi/report.h"

namespace quarn::ryx::api {

// A context belongs to one thread at a time: its scratch allocators and the
// per-call records are not locked, so callers that share a context take
// turns. The rings take reports from any thread (a failure may surface on a
// worker); ring_mu guards all three.
struct ContextImpl::State {
  std::mutex ring_mu;
  std::deque<diag::Report> reports;
  std::deque<std::string> traces;
  std::deque<std::string> regions;
  // Counters a second thread may bump by mistake stay defined.
  std::atomic<int> debug_level_queries{0};
  bool check_precision = false;
  bool checksum_accelerate = false;
  std::atomic<int> opcount{0};
  void* gm_block = nullptr;
  void* l3_block = nullptr;
};

// The state of a context, or null for a context without one.
inline ContextImpl::State* state_of(const Context* ctx) {
  return ctx && ctx->impl ? ctx->impl->state() : nullptr;
}

// Appends to one of st's rings, dropping its oldest entry when full.
template <class T>
void push_ring(ContextImpl::State* st, std::deque<T>& ring, T value) {
  std::lock_guard<std::mutex> lock(st->ring_mu);
  if (ring.size() == diag::kRingSize) ring.pop_front();
  ring.push_back(std::move(value));
}

}  // namespace quarn::ryx::api
