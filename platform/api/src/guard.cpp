/*
 * Counts guard constructions in the context's state and, on trace(), formats the operation
 * recorded in _info as one line for stderr and the state's trace ring. Without a state, the count
 * and the ring entry are skipped.
 */
#include "ryxapi/guard.h"

#include <cstdio>

#include "state.h"

namespace quarn::ryx::api {

ContextStackGuard::ContextStackGuard(Context* ctx, std::string name)
    : _ctx(ctx), _name(std::move(name)) {
  if (ContextImpl::State* st = state_of(ctx)) st->opcount.fetch_add(1, std::memory_order_relaxed);
}

ContextStackGuard::~ContextStackGuard() = default;

void ContextStackGuard::profile(const std::string&) {}

void ContextStackGuard::trace() {
  // op<types>(params) on one line.
  std::string line = _info._op_name;
  // Without type names the angle brackets are left out, while the parentheses stay even when there
  // are no parameters.
  if (!_info._type_names.empty()) {
    line += '<';
    for (size_t i = 0; i < _info._type_names.size(); ++i) {
      if (i) line += ", ";
      line += _info._type_names[i];
    }
    line += '>';
  }
  line += '(';
  for (size_t i = 0; i < _info._params.size(); ++i) {
    if (i) line += ", ";
    line += _info._params[i];
  }
  line += ')';
  std::fprintf(stderr, "[ryxapi] trace %s\n", line.c_str());
  if (ContextImpl::State* st = state_of(_ctx)) push_ring(st, st->traces, std::move(line));
}

}  // namespace quarn::ryx::api
