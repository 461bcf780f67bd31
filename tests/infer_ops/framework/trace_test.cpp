/*
 * Checks how a call's arguments become trace text and when tracing is on at all. The switch
 * depends on the context's debug level and device type. A function_info collects the texts in
 * _params, labelling a pointer by the memory its address lies in. It also remembers device
 * pointers, so one that comes back gets a numbered name, and the order of add_param calls decides
 * the numbers. The remaining tests cover the text of floats, vectors and null arrays, and the
 * table of data type names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/framework.h"
#include "ryxapi/report.h"

namespace api = quarn::ryx::api;

namespace {

struct SwitchCase {
  api::DeviceType dev;
  int level;
  bool on;
};

TEST(TracingSwitch, Table) {
  // A device traces on 0x1, 0x8000 or 0x100000 alone; the CPU needs 0x10000 beside 0x1 or
  // 0x100000, and 0x10000 by itself turns on neither.
  const SwitchCase cases[] = {
      {api::CPU, 0x10000, false},  {api::CPU, 0x10001, true},   {api::RYX3, 0x1, true},
      {api::RYX3, 0x10000, false}, {api::CPU, 0x1, false},      {api::CPU, 0x100000, false},
      {api::CPU, 0x110000, true},  {api::RYX3, 0x100000, true}, {api::RYX2, 0, false},
      {api::RYX3, 0x8000, true},   {api::CPU, 0x0F0000, false}, {api::RYX3, 0x1000000, false},
  };
  for (const auto& c : cases) {
    api::Context ctx(c.dev, {.gm_workspace_bytes = 0, .l3_bytes = 0});
    ctx._max_debug_level = c.level;
    EXPECT_EQ(api::tracing_on(&ctx), c.on) << c.dev << " " << std::hex << c.level;
  }
}

TEST(TracingSwitch, ChecksumLevel) {
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 0});
  // The level is the four bits above the lowest four: 0x35 gives 3, and 0x1F0 gives 15 with the 1
  // above left out.
  for (auto [level, expected] : {std::pair{0x35, 3}, {0x1F0, 15}, {0x0F, 0}}) {
    ctx._max_debug_level = level;
    EXPECT_EQ(api::debug_checksum_level(&ctx), expected) << level;
  }
  // Cleared so that queries made by the loop above do not count in the check below.
  api::diag::clear(&ctx);
  ctx._max_debug_level = 0x10000;  // tracing off: the level is not asked for
  EXPECT_EQ(api::debug_checksum_level(&ctx), 0);
  EXPECT_EQ(api::diag::debug_level_queries(&ctx), 0);
}

class Labels : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the entries, the pointer table and the running
  // count start afresh.
  api::function_info info;
  static void* at(uint64_t a) { return reinterpret_cast<void*>(a); }
};

TEST_F(Labels, KindsOnRyx3) {
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 0});
  info.add_param<float>(&ctx, static_cast<float*>(at(0x90000000)));
  info.add_param<float>(&ctx, static_cast<float*>(at(0x96000000)));
  info.add_param<float>(&ctx, static_cast<float*>(at(0x4000000000)));
  info.add_param<float>(&ctx, nullptr);
  EXPECT_EQ(info._params, (std::vector<std::string>{"\"L3\"", "\"INVALID\"", "\"GM\"", "\"NULL\""}));
}

TEST_F(Labels, RepeatedDevicePointersShareARunningName) {
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 0});
  info._rename_count = 4;
  float* gm = static_cast<float*>(at(0x4000001000));
  int* l3 = static_cast<int*>(at(0x90000040));
  info.add_param<float>(&ctx, gm);
  info.add_param<int>(&ctx, l3);
  info.add_param<float>(&ctx, gm);
  info.add_param<int>(&ctx, reinterpret_cast<int*>(gm));  // one pointer, whatever its type
  info.add_param<int>(&ctx, l3);
  // A pointer takes its number at its first repeat: gm repeats first and gets 4, l3 gets 5, and
  // the count ends at 6. The entry already written for the first use is renamed too.
  EXPECT_EQ(info._params, (std::vector<std::string>{"\"GM_4\"", "\"L3_5\"", "\"GM_4\"", "\"GM_4\"",
                                                    "\"L3_5\""}));
  EXPECT_EQ(info._rename_count, 6);
}

TEST_F(Labels, RepeatedHostInvalidAndNullPointersKeepTheirLabel) {
  api::Context cpu(api::CPU);
  int x = 0;
  info.add_param<int>(&cpu, &x);
  info.add_param<int>(&cpu, &x);
  info.add_param<int>(&cpu, nullptr);
  info.add_param<int>(&cpu, nullptr);
  // Device type 7 matches no known memory, so even a real host address is labelled INVALID.
  api::Context odd(api::DeviceType(7), {.gm_workspace_bytes = 0, .l3_bytes = 0});
  info.add_param<int>(&odd, &x + 1);
  info.add_param<int>(&odd, &x + 1);
  EXPECT_EQ(info._params, (std::vector<std::string>{"\"CPU\"", "\"CPU\"", "\"NULL\"", "\"NULL\"",
                                                    "\"INVALID\"", "\"INVALID\""}));
  EXPECT_EQ(info._rename_count, 0);
  EXPECT_EQ(info._ptr_index.count(nullptr), 0u);
}

TEST_F(Labels, PointerListsShareTheTable) {
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 0});
  float* a = static_cast<float*>(at(0x4000000000));
  float* b = static_cast<float*>(at(0x90000000));
  info.add_param<float>(&ctx, a);
  info.add_param<float>(&ctx, std::vector<float*>{a, b});
  info.add_param<float>(&ctx, std::vector<float*>{});
  // A list adds its braces as entries of their own. a was seen before the list, so both its uses
  // become GM_0, while b, seen once, keeps the plain L3.
  EXPECT_EQ(info._params, (std::vector<std::string>{"\"GM_0\"", "{", "\"GM_0\"", "\"L3\"", "}", "{", "}"}));
}

TEST_F(Labels, TextsOfStringsAndLists) {
  api::Context ctx(api::CPU);
  char empty[] = "";
  char layout[] = "BLHD";
  info.add_param<char>(&ctx, empty);
  info.add_param<char>(&ctx, layout);
  info.add_param<std::string>(&ctx, std::string());
  EXPECT_EQ(info._params, (std::vector<std::string>{"\"\"", "\"BLHD\"", ""}));
  EXPECT_EQ(api::rydnn_param_to_str<long>(&ctx, std::vector<long>{}), "{}");
  EXPECT_EQ(api::rydnn_param_to_str<long>(&ctx, std::vector<long>{2, -3}), "{2, -3}");
  const int lod[] = {0, 3, 7};
  EXPECT_EQ(api::rydnn_param_to_str<int>(&ctx, api::VectorParam<int>{lod, 3, nullptr}), "{0, 3, 7}");
  // A null host pointer gives the same text whatever the length, 5 or 0, while a set pointer with
  // length 0 prints {}.
  EXPECT_EQ(api::rydnn_param_to_str<int>(&ctx, api::VectorParam<int>{nullptr, 5, nullptr}),
            "\"cpu_nullptr\"");
  EXPECT_EQ(api::rydnn_param_to_str<long>(&ctx, api::VectorParam<long>{nullptr, 0, nullptr}),
            "\"cpu_nullptr\"");
  const long l[] = {9};
  EXPECT_EQ(api::rydnn_param_to_str<long>(&ctx, api::VectorParam<long>{l, 0, nullptr}), "{}");
  EXPECT_EQ(api::__wrapper_tostring<float>(nullptr), "ptr(0)");
  EXPECT_EQ(api::__wrapper_tostring(reinterpret_cast<const int*>(0x4000000000)), "ptr(274877906944)");
}

TEST(FloatText, Table) {
  api::Context ctx(api::CPU);
  const float inf = std::numeric_limits<float>::infinity();
  // At most six significant digits: 1/3 is cut to 0.333333, and 1e6 would need seven, so it takes
  // the exponent form while 100000 does not. A NaN loses its sign, zero keeps it.
  const std::pair<float, const char*> cases[] = {
      {inf, "INFINITY"}, {-inf, "-INFINITY"}, {std::nanf(""), "NAN"}, {-std::nanf("7"), "NAN"},
      {0.5f, "0.5"},     {1e-7f, "1e-07"},    {1.5e8f, "1.5e+08"},  {1.0f / 3, "0.333333"},
      {-0.0f, "-0"},     {100000.f, "100000"}, {1e6f, "1e+06"},     {1.5f, "1.5"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(api::rydnn_param_to_str<float>(&ctx, v), text) << text;
}

TEST(DataTypeMap, Entries) {
  EXPECT_EQ(api::data_type_map.size(), 17u);
  EXPECT_EQ(api::data_type_map.at("RYBFLOAT16"), 16);
  EXPECT_EQ(api::data_type_map.at("INT4_WO_INT15"), 14);
  EXPECT_EQ(api::data_type_map.at("FLOAT32"), 0);
  EXPECT_EQ(api::data_type_map.count("UNSUPPORT_DT"), 0u);
  EXPECT_EQ(api::data_type_map.count("float32"), 0u);
}

}  // namespace
