// Helpers of the cache operator tests: index arrays in a context's memory
// and the report checks with the operators' files.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "infer_ops/seq_cache.h"
#include "op_test.h"

namespace seq_cache_test {

using namespace quarn::ryx::api;
using op_test::Buf;

// A Buf holding v.
template <class T>
struct Arr : Buf<T> {
  Arr(const Context& ctx, const std::vector<T>& v) : Buf<T>(ctx, v.size()) { this->put(v); }
};

inline void expect_fail(const Context& ctx, const char* file, int line,
                        const std::vector<std::string>& texts) {
  op_test::expect_report(&ctx, "compare_fail", file, line, texts);
}

// The context's last report is the invalid region `name`.
inline void expect_region(const Context& ctx, const char* name) {
  const diag::Report r = op_test::last_report(&ctx);
  EXPECT_EQ(r.kind, "invalid_memory");
  EXPECT_EQ(r.texts, std::vector<std::string>{name});
}

}  // namespace seq_cache_test
