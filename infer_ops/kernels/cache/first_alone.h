// Cache writes small enough for a launch's first invocation to make alone.
#pragma once

#include <cstdint>

#include "ryx/kernel.h"

namespace ryx3::first_alone {

// Writes of fewer bytes than this (a decoding step's rows: 64 tokens of 8
// heads of 128 2-byte values, keys and values, are 256 KiB) are made by the
// launch's first invocation. Dealt one token to an invocation, the runtime
// ran the first few on the thread that runs the launch and shared the rest
// over its threads, which after any pause are asleep: the write then waited
// on wake-ups, and its rows went to other cores than last step's. On one
// thread the same write took about half as long.
inline constexpr int64_t kBytes = int64_t(512) << 10;

// True when `items` of `parts` parts of `part_bytes` each come to fewer than
// kBytes: every invocation then tells the runtime that those after the first
// have nothing to do (it starts none of them), and the first takes all the
// items.
inline bool takes_all(int64_t items, int64_t parts, int64_t part_bytes) {
  int64_t item_bytes = 0;
  if (items < 0 || parts <= 0 || part_bytes <= 0 ||
      __builtin_mul_overflow(parts, part_bytes, &item_bytes) ||
      items >= (kBytes + item_bytes - 1) / item_bytes)
    return false;
  ::ryx::idle_from(1);
  return true;
}

// Whether this is the launch's first invocation.
inline bool first() { return ::ryx::cluster_id() == 0 && ::ryx::core_id() == 0; }

}  // namespace ryx3::first_alone
