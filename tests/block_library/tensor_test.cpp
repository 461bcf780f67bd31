// Tensor: views, scratch tensors, lazy allocation, move, the debug dump.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "arena.h"
#include "core/tensor.h"
#include "ryx/runtime.h"

namespace {

using namespace quarn::ryx::dmtblock;
using quarn::ryx::api::Context;

using block_core_test::in_gm;
using block_core_test::in_l3;

// The message of the check a call fails, e.g. "tensor.h line: 270".
std::string failed_check(const std::function<void()>& f) {
  // Only std::runtime_error is caught here. Types derived from std::logic_error, such as
  // std::out_of_range and std::domain_error, pass through, which is why the tests use EXPECT_THROW
  // for those.
  try {
    f();
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    const std::string prefix = "[dmt_block_ERROR] return non-zero in file: ";
    // rfind with position 0 matches only at the start, making this a prefix test. A message
    // without the prefix comes back whole, so an unexpected error stays readable in the failure
    // output.
    return m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m;
  }
  // A call that passes gives this text, which matches no expected location, so a missing check
  // fails the comparison.
  return "<nothing thrown>";
}

// Members are built in this order and destroyed in reverse: the guard goes before the manager it
// came from, and the manager before its context. Each test gets a fresh set, so the address
// arithmetic below does not depend on other tests.
class DeviceTensor : public ::testing::Test {
 protected:
  Context ctx{quarn::ryx::api::RYX3};
  BufManager mgr{&ctx};
  std::unique_ptr<RuntimeGuard> guard = mgr.create_guard();
};

TEST(TensorView, TypedAccessChecksTheElementType) {
  Tensor empty;
  EXPECT_EQ(empty.dtype(), DT_INVALID);
  // An empty shape is an empty product, so it counts as one element even when the tensor has no
  // data.
  EXPECT_EQ(empty.numel(), 1);
  EXPECT_EQ(failed_check([&] { empty.data<float>(); }), "tensor.h line: 270");
  // The const reference selects the const overload of data(), which has a check of its own. The
  // three accessors are told apart by the location they report.
  const Tensor& cempty = empty;
  EXPECT_EQ(failed_check([&] { cempty.data<float>(); }), "tensor.h line: 264");
  EXPECT_EQ(failed_check([&] { empty.mutable_data<float>(); }), "tensor.h line: 258");

  // Typed access compares the element type only: a null pointer with the right type is returned as
  // it is.
  Tensor null_view(nullptr, DT_FLOAT16, {2, 3});
  EXPECT_EQ(null_view.data<float16>(), nullptr);
  // The arrays stay uninitialised because only their addresses are compared and nothing reads
  // through them.
  float buf[12], maxv[64], scale[3];
  Tensor v(buf, maxv, scale, DT_FLOAT, {3, 4});
  EXPECT_EQ(v.data<float>(), buf);
  EXPECT_EQ(v.mutable_data<float>(), buf);
  EXPECT_EQ(v.max_data(), maxv);
  EXPECT_EQ(v.perchannel_scale(), scale);
  EXPECT_EQ(v.numel(), 12);
  EXPECT_EQ(v.get_dim(1), 4);
  EXPECT_THROW(v.get_dim(2), std::out_of_range);
  // unsafe_data skips the type check and just casts the pointer, so float storage can be viewed as
  // int8_t.
  EXPECT_EQ(v.unsafe_data<int8_t>(), reinterpret_cast<int8_t*>(buf));
  Tensor i4(buf, DT_INT4, {6});
  EXPECT_EQ(static_cast<const Tensor&>(i4).data<int4_t>(), reinterpret_cast<const int4_t*>(buf));
}

TEST(TensorView, ReshapeChecksTheCountViewDoesNot) {
  int32_t buf[12];
  Tensor t(buf, DT_INT32, {3, 4});
  t.reshape({2, 6});
  EXPECT_EQ(t.shape(), (std::vector<int64_t>{2, 6}));
  EXPECT_EQ(failed_check([&] { t.reshape({5}); }), "tensor.h line: 307");
  // A view takes any shape over the same memory and type, here 5 elements of a 12-element buffer.
  // The caller has to keep the shape within the memory.
  Tensor v = t.view({5});
  EXPECT_EQ(v.raw_data(), buf);
  EXPECT_EQ(v.get_dims(), std::vector<int64_t>{5});
  EXPECT_EQ(v.dtype(), DT_INT32);
  Tensor r = t.ref();
  EXPECT_EQ(r.shape(), t.shape());
  EXPECT_EQ(r.raw_data(), buf);
  // Counts that overflow never equal a real one.
  EXPECT_EQ(Tensor(buf, DT_INT32, {int64_t(1) << 40, int64_t(1) << 40}).numel(), -1);
  EXPECT_EQ(failed_check([&] { t.reshape({int64_t(1) << 40, int64_t(1) << 40}); }), "tensor.h line: 307");
  // Negative extents whose product is the count describe no memory.
  EXPECT_EQ(failed_check([&] { t.reshape({-2, -6}); }), "tensor.h line: 307");
  // A refused reshape must leave the earlier shape in place.
  EXPECT_EQ(t.shape(), (std::vector<int64_t>{2, 6}));
}

TEST_F(DeviceTensor, ScratchMemoryKinds) {
  // The two flags ask for a max buffer and for per-row scales, in that order. This tensor gets
  // scales only and b gets a max buffer only.
  Tensor a(guard.get(), DT_FLOAT16, {7, 4096}, false, true, L3, "a");
  EXPECT_TRUE(in_l3(a.raw_data()));
  ASSERT_NE(a.perchannel_scale(), nullptr);
  EXPECT_TRUE(in_gm(a.perchannel_scale()));  // scales stay in global memory
  EXPECT_EQ(a.max_data(), nullptr);
  EXPECT_EQ(a.name(), "a");

  Tensor b(guard.get(), DT_INT8, {64}, true, false, GM, "b");
  EXPECT_TRUE(in_gm(b.raw_data()));
  EXPECT_TRUE(in_gm(b.max_data()));

  // Global memory is a stack: a's 7 scales take one 64-byte granule, b's max
  // buffer 64 floats.
  Tensor c(guard.get(), DT_FLOAT, {1}, false, false, GM, "c");
  // These distances hold only while nothing else is allocated between the three tensors. The data
  // of a lies in L3 and takes no global memory, so its 7 * 4 = 28 bytes of scales, rounded up to
  // 64, are all that precede b.
  EXPECT_EQ(static_cast<char*>(b.raw_data()) - reinterpret_cast<char*>(a.perchannel_scale()), 64);
  EXPECT_EQ(static_cast<char*>(c.raw_data()) - reinterpret_cast<char*>(b.max_data()), 256);
}

// A scratch tensor that cannot have memory is still constructed, with null pointers and no throw,
// so callers have to test raw_data() themselves.
TEST_F(DeviceTensor, ScratchWithoutMemory) {
  Tensor zero(guard.get(), DT_FLOAT, {0, 8}, true, true, GM, "zero");
  EXPECT_EQ(zero.raw_data(), nullptr);
  EXPECT_EQ(zero.max_data(), nullptr);
  EXPECT_EQ(zero.perchannel_scale(), nullptr);
  // The product of the extents is +16, so looking at the count alone would not catch the negative
  // extents.
  Tensor neg(guard.get(), DT_FLOAT, {-2, -8}, false, false, GM, "neg");
  EXPECT_EQ(neg.raw_data(), nullptr);
  // The count is 2^80, which does not fit 64 bits, whereas the 2^40 floats of the next tensor can
  // be counted but exceed the room there is.
  Tensor huge(guard.get(), DT_FLOAT, {int64_t(1) << 40, int64_t(1) << 40}, false, false, GM, "huge");
  EXPECT_EQ(huge.raw_data(), nullptr);
  Tensor too_big(guard.get(), DT_FLOAT, {int64_t(1) << 40}, false, false, L3, "too_big");
  EXPECT_EQ(too_big.raw_data(), nullptr);  // neither L3 nor global memory has room
  Tensor i4(guard.get(), DT_INT4, {16}, false, false, GM, "i4");
  EXPECT_EQ(i4.raw_data(), nullptr);

  // An empty shape means one element, so unlike a shape with a zero extent it does get memory.
  Tensor scalar(guard.get(), DT_INT64, {}, false, false, GM, "scalar");
  EXPECT_NE(scalar.raw_data(), nullptr);
  EXPECT_EQ(scalar.numel(), 1);
}

TEST_F(DeviceTensor, ScratchRefusals) {
  EXPECT_EQ(failed_check([&] { Tensor(guard.get(), DT_INVALID, {4}, false, false, GM, "x"); }),
            "tensor.cpp line: 23");
  EXPECT_EQ(failed_check([&] { Tensor(nullptr, DT_FLOAT, {4}, false, false, GM, "x"); }),
            "tensor.cpp line: 24");
  // Scales are one per row of shape[0]: an empty shape has none.
  EXPECT_EQ(failed_check([&] { Tensor(guard.get(), DT_FLOAT, {}, false, true, GM, "x"); }),
            "tensor.cpp line: 25");
  // While this second guard is open, the first one may not allocate. It needs a name to stay alive
  // through the next statement, and the error is a std::domain_error, which failed_check would not
  // catch.
  auto inner = mgr.create_guard();
  EXPECT_THROW(Tensor(guard.get(), DT_FLOAT, {4}, false, false, GM, "x"), std::domain_error);
}

// Move assignment and move construction both hand over the data, the max buffer and the scales,
// and clear the source. Otherwise two tensors would describe the same block.
TEST_F(DeviceTensor, MoveLeavesTheSourceEmpty) {
  Tensor dst;
  Tensor src(guard.get(), DT_FLOAT16, {3, 5}, true, true, L3, "src");
  void* data = src.raw_data();
  dst = std::move(src);
  EXPECT_EQ(dst.raw_data(), data);
  EXPECT_EQ(dst.dtype(), DT_FLOAT16);
  EXPECT_EQ(dst.shape(), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(dst.name(), "src");
  EXPECT_NE(dst.max_data(), nullptr);
  EXPECT_NE(dst.perchannel_scale(), nullptr);
  EXPECT_EQ(src.dtype(), DT_INVALID);
  EXPECT_TRUE(src.shape().empty());
  EXPECT_EQ(src.raw_data(), nullptr);
  EXPECT_EQ(src.max_data(), nullptr);
  EXPECT_EQ(src.perchannel_scale(), nullptr);
  Tensor constructed(std::move(dst));
  EXPECT_EQ(constructed.raw_data(), data);
  EXPECT_EQ(dst.raw_data(), nullptr);
  // Neither frees the guard's block: the guard hands the same block out next.
}

// Lazy tensors allocate for themselves, without a guard or a context. The first call settles
// memory and type, and a second call is refused instead of replacing the block.
TEST(TensorLazy, LazyMallocOnce) {
  Tensor t(DT_INT8, "t");
  EXPECT_EQ(t.numel(), 1);
  int8_t* p = t.lazy_malloc<int8_t>(true);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(in_gm(p));
  EXPECT_NE(t.max_data(), nullptr);
  EXPECT_EQ(failed_check([&] { t.lazy_malloc<int8_t>(false); }), "tensor.cpp line: 87");

  Tensor h(DT_FLOAT16, "h");
  EXPECT_EQ(failed_check([&] { h.lazy_malloc<float>(false); }), "tensor.cpp line: 90");
  // A tensor without a type takes the one it is first allocated with, whereas h above already had
  // a type and refused another.
  Tensor e;
  EXPECT_NE(e.lazy_malloc<float>(true), nullptr);
  EXPECT_EQ(e.dtype(), DT_FLOAT);
  EXPECT_EQ(failed_check([] { Tensor(DT_INVALID, "x"); }), "tensor.cpp line: 42");

  // Zero elements are refused here with an error, while a scratch tensor of such a shape is
  // quietly left without memory.
  Tensor zero(nullptr, DT_INVALID, {4, 0});
  EXPECT_EQ(failed_check([&] { zero.lazy_malloc<float>(false); }), "tensor.cpp line: 85");
  Tensor huge(nullptr, DT_INVALID, {int64_t(1) << 40, int64_t(1) << 40});
  EXPECT_EQ(failed_check([&] { huge.lazy_malloc<int16_t>(false); }), "tensor.cpp line: 104");
  // The count 2^61 fits int64_t, but at 8 bytes each the size would wrap to 0 in 64 bits. Checking
  // the count alone would miss it.
  Tensor big(nullptr, DT_INVALID, {int64_t(1) << 61});  // 2^64 bytes of int64
  EXPECT_EQ(failed_check([&] { big.lazy_malloc<int64_t>(false); }), "tensor.cpp line: 104");
  Tensor short_max(nullptr, DT_INVALID, {8});
  // The last argument lets one allocation succeed first, so the data buffer is obtained and the
  // failure hits the second request.
  ryx_inject_fault(RYX_FAULT_MALLOC, RYX_ERROR_OUT_OF_MEMORY, 1);  // the max buffer fails
  EXPECT_EQ(failed_check([&] { short_max.lazy_malloc<float16>(true); }), "tensor.cpp line: 106");
  // The injected fault outlives the call it was meant for, so it is cleared here before later
  // allocations run into it.
  ryx_inject_fault(RYX_FAULT_MALLOC, 0, 0);
}

// Grows only: a smaller shape reuses the block, a larger one reallocates.
TEST(TensorLazy, ResetLazyGrowsOnly) {
  Tensor t(DT_FLOAT, "t");
  t.reset_lazy<float>({16, 8}, false);
  ASSERT_NE(t.raw_data(), nullptr);
  EXPECT_EQ(t.shape(), (std::vector<int64_t>{16, 8}));
  void* block = t.raw_data();
  // With every allocation set to fail, the following calls can succeed only by reusing the
  // 128-element block.
  ryx_inject_fault(RYX_FAULT_MALLOC, RYX_ERROR_OUT_OF_MEMORY, 0);  // any allocation now fails
  t.reset_lazy<float>({4, 8}, false);
  EXPECT_EQ(t.raw_data(), block);
  t.reset_lazy<float>({}, false);  // keeps {4, 8}
  EXPECT_EQ(t.shape(), (std::vector<int64_t>{4, 8}));
  // 32 * 8 = 256 elements exceed the block's 128, so this call has to allocate and meets the
  // injected fault. Once that is cleared, the same request works on the same tensor.
  EXPECT_EQ(failed_check([&] { t.reset_lazy<float>({32, 8}, false); }), "tensor.cpp line: 143");
  ryx_inject_fault(RYX_FAULT_MALLOC, 0, 0);
  t.reset_lazy<float>({32, 8}, false);
  EXPECT_NE(t.raw_data(), nullptr);

  // Without growth no max buffer is added.
  Tensor u(DT_FLOAT, "u");
  u.reset_lazy<float>({16, 8}, false);
  // 32 elements fit the existing block, so nothing is reallocated, and a max buffer the tensor
  // does not have cannot be supplied. The next call grows to 512 elements and gets one along with
  // the new block.
  EXPECT_EQ(failed_check([&] { u.reset_lazy<float>({4, 8}, true); }), "tensor.cpp line: 149");
  u.reset_lazy<float>({64, 8}, true);
  EXPECT_NE(u.max_data(), nullptr);
  u.reset_lazy<float>({128, 8}, false);  // grows and drops the max buffer
  EXPECT_EQ(u.max_data(), nullptr);

  Tensor zero(nullptr, DT_INVALID, {0, 3});
  // A tensor whose own count is zero is refused whatever shape is asked for, and the empty view at
  // the end fails at the same place.
  EXPECT_EQ(failed_check([&] { zero.reset_lazy<float>({2, 3}, false); }), "tensor.cpp line: 114");
  Tensor i64(DT_INT64, "i64");
  EXPECT_EQ(failed_check([&] { i64.reset_lazy<float16>({2}, false); }), "tensor.cpp line: 123");
  Tensor w(DT_INT16, "w");
  w.reset_lazy<int16_t>({4}, false);
  EXPECT_EQ(failed_check([&] { w.reset_lazy<int16_t>({int64_t(1) << 40, int64_t(1) << 40}, false); }),
            "tensor.cpp line: 117");
  EXPECT_EQ(w.shape(), std::vector<int64_t>{4});  // the refused shape was not taken
  Tensor empty_view(nullptr, DT_INVALID, {0});
  EXPECT_EQ(failed_check([&] { empty_view.reset_lazy<int64_t>({1}, false); }), "tensor.cpp line: 114");
}

// The memory here is a local array, which must not be passed to a device free. reset() only drops
// the pointer, type, shape and name, leaving the owner to release the memory.
TEST(TensorLazy, ResetForgetsWithoutFreeing) {
  int32_t buf[4] = {1, 2, 3, 4};
  Tensor t(buf, DT_INT32, {4});
  t.reset();
  EXPECT_EQ(t.raw_data(), nullptr);
  EXPECT_EQ(t.dtype(), DT_INVALID);
  EXPECT_TRUE(t.shape().empty());
  EXPECT_EQ(t.name(), "");
}

class TensorPrint : public ::testing::Test {
 protected:
  // A device tensor of `values` shaped `shape`, printed with max_print.
  std::string print(const std::vector<int32_t>& values, std::vector<int64_t> shape, int max_print,
                    DataType type = DT_INT32) {
    void* dev = nullptr;
    EXPECT_EQ(ryx_malloc(&dev, values.size() * 4 + 4, RYX_MEM_GM), 0);
    // The values are copied to device memory first, so print is exercised on data it has to fetch
    // through the context.
    ryx_memcpy(dev, values.data(), values.size() * 4, RYX_HOST_TO_DEVICE);
    Tensor t(dev, type, shape);
    ::testing::internal::CaptureStdout();
    std::string thrown;
    // The exception is held until the capture has ended and the block is freed. Leaving earlier
    // would leak the block and keep the capture open, and the next test could not start its own.
    try {
      // The element type is always int whatever `type` says, which is how a test can provoke the
      // type check by passing DT_FLOAT.
      t.print<int>(&ctx, "t", max_print);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    ryx_free(dev);
    return thrown.empty() ? out : thrown;
  }
  Context ctx{quarn::ryx::api::RYX3};
};

TEST_F(TensorPrint, OneDimension) {
  const std::vector<int32_t> v = {0, 1, 2, 3, 4, 5};
  // A limit of n prints the first n values and then the last n + 1, so 2 gives 0, 1 and 3, 4, 5. A
  // limit of 10 covers all six values at both ends, so they appear twice, and 0 prints the whole
  // row once without an ellipsis.
  EXPECT_EQ(print(v, {6}, 2), "t [0, 1,   ...  3, 4, 5, ]\n");
  EXPECT_EQ(print(v, {6}, 10), "t [0, 1, 2, 3, 4, 5,   ...  0, 1, 2, 3, 4, 5, ]\n");
  EXPECT_EQ(print(v, {6}, 0), "t [0, 1, 2, 3, 4, 5]\n");
  EXPECT_EQ(print({-7}, {}, 0), "t [-7]\n");
  // The reported location is that of the const data() check, and it replaces the captured output
  // as the result.
  EXPECT_EQ(print(v, {6}, 0, DT_FLOAT),
            "[dmt_block_ERROR] return non-zero in file: tensor.h line: 264");
}

TEST_F(TensorPrint, RowsOfTheFirstMatrix) {
  std::vector<int32_t> v(2 * 7 * 4);
  // Counting up from 0 makes each value its own offset: row r starts at 4 * r, so the printed
  // numbers show which rows and columns were picked.
  std::iota(v.begin(), v.end(), 0);
  // Two matrices of 7 rows: only the first 5 rows of the first are shown.
  EXPECT_EQ(print(v, {2, 7, 4}, 1),
            "t [ \n"
            " [ 0,   ...  2, 3,  ]\n"
            " [ 4,   ...  6, 7,  ]\n"
            " [ 8,   ...  10, 11,  ]\n"
            " [ 12,   ...  14, 15,  ]\n"
            " [ 16,   ...  18, 19,  ]\n"
            "]\n");
  // For matrices a limit of 0 does not print everything as it does for one dimension: no leading
  // values are shown and one trailing value remains, 2 and 5 here.
  EXPECT_EQ(print({0, 1, 2, 3, 4, 5}, {2, 3}, 0),
            "t [ \n"
            " [   ...  2,  ]\n"
            " [   ...  5,  ]\n"
            "]\n");
}

// Only the type is looked at, so tensors with null data will do. Types without a name of their own
// share one fallback text, checked here with two of them.
TEST(TensorPrintType, NamesThreeTypes) {
  const std::pair<DataType, const char*> cases[] = {{DT_FLOAT16, "RYX_DATA_FLOAT16\n"},
                                                    {DT_INT64, "RYX_DATA_INT64\n"},
                                                    {DT_FLOAT, "RYX_DATA_FLOAT\n"},
                                                    {DT_BFLOAT16, "unknown dtype\n"},
                                                    {DT_INT32, "unknown dtype\n"}};
  for (const auto& [type, text] : cases) {
    Tensor t(nullptr, type, {1});
    ::testing::internal::CaptureStdout();
    print_tensor_type(&t);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), text);
  }
}

}  // namespace
