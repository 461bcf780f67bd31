// What the library keeps per context beyond the public members.
#pragma once

#include <deque>
#include <string>

#include "ryxapi/context.h"
#include "ryxapi/report.h"

namespace quarn::ryx::api {

struct ContextImpl::State {
  std::deque<diag::Report> reports;
  std::deque<std::string> traces;
  std::deque<std::string> regions;
  int debug_level_queries = 0;
  bool check_precision = false;
  bool checksum_accelerate = false;
  int opcount = 0;
  void* gm_block = nullptr;
  void* l3_block = nullptr;
};

// The state of a context, or null for a context without one.
inline ContextImpl::State* state_of(const Context* ctx) {
  return ctx && ctx->impl ? ctx->impl->state() : nullptr;
}

template <class T>
void push_ring(std::deque<T>& ring, T value) {
  if (ring.size() == diag::kRingSize) ring.pop_front();
  ring.push_back(std::move(value));
}

}  // namespace quarn::ryx::api
