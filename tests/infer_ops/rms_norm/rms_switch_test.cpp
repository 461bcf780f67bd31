// KOVIR_RMSNORM_QTU: read once per process by each of the two operators that
// consult it; only exactly "1" selects the tensor-engine kernels. CTest runs
// these tests once per value of the switch, each in its own process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "infer_ops/rms_norm.h"
#include "rms_util.h"

namespace rms_switch_test {

using namespace quarn::ryx::api;
using namespace rms_test;
using op_test::Buf;

bool switch_on() {
  const char* v = std::getenv("KOVIR_RMSNORM_QTU");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The kernel and geometry rms_layer_norm starts for a row length.
template <class T, class TW>
launch_spy::Launch norm_launch(Context& dev, int64_t n) {
  Buf<T> x(dev, size_t(2 * n)), y(dev, size_t(2 * n));
  launch_spy::clear();
  EXPECT_EQ((infer_ops::rms_layer_norm<T, TW>(&dev, x.get(), y.get(), 2, n, 1e-6f, nullptr,
                                              nullptr, nullptr, false)),
            0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(launch_spy::launches().size(), 1u);
  return launch_spy::launches().empty() ? launch_spy::Launch{} : launch_spy::launches()[0];
}

// Each test changes the switch to show that a second read is not taken; it
// puts the process's value back afterwards, so an operator first called by a
// later test in the same process still latches the value the process began
// with (the value the other tests' expectations are read from).
class RmsNormSwitch : public op_test::LaunchTest {
 protected:
  void TearDown() override {
    if (saved_) setenv("KOVIR_RMSNORM_QTU", saved_->c_str(), 1);
    else unsetenv("KOVIR_RMSNORM_QTU");
    op_test::LaunchTest::TearDown();
  }
  Context dev{RYX3};

 private:
  std::optional<std::string> saved_ = [] {
    const char* v = std::getenv("KOVIR_RMSNORM_QTU");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
};

TEST_F(RmsNormSwitch, RmsLayerNormKernels) {
  const bool on = switch_on();
  struct Choice {
    std::function<launch_spy::Launch()> start;
    std::string kernel;
    bool qtu;
  };
  const std::string hh = "float16, float16", hf = "float16, float", bb = "bfloat16, bfloat16";
  auto ns = [](const std::string& p, int k) {
    return "ryx3::infer_rms_layer_norm_ns<" + p + ", " + std::to_string(k) + ">";
  };
  const std::vector<Choice> choices = {
      {[&] { return norm_launch<float16, float16>(dev, 1024); },
       on ? "ryx3::infer_rms_layer_norm_qtu<" + hh + ">" : ns(hh, 1), on},
      {[&] { return norm_launch<float16, float16>(dev, 1000); }, ns(hh, 1), false},
      {[&] { return norm_launch<float16, float16>(dev, 9216); }, ns(hh, 16), false},
      {[&] { return norm_launch<bfloat16, bfloat16>(dev, 8192); },
       on ? "ryx3::infer_rms_layer_norm_qtu<" + bb + ">" : ns(bb, 8), on},
      // The mixed pairs have no tensor-engine kernel.
      {[&] { return norm_launch<float16, float>(dev, 2048); }, on ? ns(hf, 64) : ns(hf, 4),
       false},
      {[&] { return norm_launch<float, float>(dev, 1024); },
       "ryx3::infer_rms_layer_norm<float, float>", false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Choice& c : choices) {
      SCOPED_TRACE(c.kernel + (round ? " after the environment changed" : ""));
      const launch_spy::Launch l = c.start();
      EXPECT_EQ(l.kernel, c.kernel);
      EXPECT_EQ(l.kind, c.qtu ? 1u : 0u);
      EXPECT_EQ(l.clusters, c.qtu ? dev._nqtu : dev._ncluster);
      EXPECT_EQ(l.cores, c.qtu ? 8 : 64);
    }
    // The switch was read at the first call: changing it now changes nothing.
    setenv("KOVIR_RMSNORM_QTU", on ? "0" : "1", 1);
  }
}

TEST_F(RmsNormSwitch, AddRmsLayerNormKernels) {
  const bool on = switch_on();
  const int64_t m = 2, n = 64;
  Buf<bfloat16> x(dev, size_t(m * n)), z(dev, size_t(m * n)), z_add(dev, size_t(m * n));
  const std::string p = "bfloat16, float";
  for (int round = 0; round < 2; ++round) {
    for (bool with_z_add : {true, false}) {
      for (bool force : {false, true}) {
        const bool qtu = force || on;
        const std::string want =
            qtu ? "ryx3::infer_add_rms_layer_norm_with_output_qtu<" + p +
                      (with_z_add ? ", true>" : ", false>")
                : (with_z_add ? "ryx3::infer_add_rms_layer_norm_with_output<" + p + ">"
                              : "ryx3::infer_add_rms_layer_norm<" + p + ">");
        SCOPED_TRACE(want + (force ? " forced" : "") + (round ? " after the change" : ""));
        launch_spy::clear();
        ASSERT_EQ((infer_ops::add_rms_layer_norm<bfloat16, float>(
                      &dev, x.get(), x.get(), z.get(), m, n, 1e-6f, nullptr, nullptr, nullptr,
                      with_z_add ? z_add.get() : nullptr, nullptr, force)),
                  0);
        ASSERT_EQ(launch_spy::launches().size(), 1u);
        EXPECT_EQ(started(), want);
        EXPECT_EQ(launch_spy::launches()[0].cores, qtu ? 8 : 64);
        EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
      }
    }
    setenv("KOVIR_RMSNORM_QTU", on ? "true" : "1", 1);
  }
}

}  // namespace rms_switch_test
