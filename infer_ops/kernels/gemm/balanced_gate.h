// Device kernel of balanced_gate and its launch stubs.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// y (token_num x expert_num) := 0, then for every token i and slot j < topk,
// with s = i * topk + j and m = expert_num / groups, the element of expert
// (s / groups) mod m + (s mod groups) * m := 1.
template <class T>
struct balanced_gate {
  static void run(T* y, int64_t token_num, int64_t expert_num, int64_t topk, int64_t groups);
};

template <class T>
int __device_stub__balanced_gate(T* y, long token_num, long expert_num, long topk, long groups);
template <class T>
int __device_stub__balanced_gate(T* y, long long token_num, long long expert_num, long long topk,
                                 long long groups);

}  // namespace ryx3
