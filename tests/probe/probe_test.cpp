// Runs every row of the bad-call table (probe.h) as a test of its own, and
// checks that every exported family of the operator library, and every
// exported operator of the platform libraries, has rows.
#include <gtest/gtest.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "probe.h"
#include "ryxapi/report.h"

namespace probe_test {

namespace diag = quarn::ryx::api::diag;

class BadCall : public ::testing::TestWithParam<size_t> {};

TEST_P(BadCall, RefusedCleanly) {
  const probe::Row& row = probe::rows()[GetParam()];
  const probe::Want& want = row.want;
  probe::Probe p(row.where);
  int status = -1;
  std::string thrown;
  try {
    status = row.call(p);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (want.thrown.empty()) {
    EXPECT_EQ(thrown, "") << "an exception left the call";
    EXPECT_EQ(status, want.status);
  } else {
    EXPECT_NE(thrown.find(want.thrown), std::string::npos) << "thrown: \"" << thrown << "\"";
  }
  EXPECT_EQ(p.wait(), want.wait);
  if (!want.kind.empty()) {
    const auto reports = diag::reports(p.ctx());
    ASSERT_FALSE(reports.empty()) << "no report";
    const diag::Report& r = reports.back();
    EXPECT_EQ(r.kind, want.kind);
    EXPECT_EQ(r.file, want.file);
    if (want.line != 0) {
      EXPECT_EQ(r.line, want.line);
    }
    if (!want.texts.empty()) {
      EXPECT_EQ(r.texts, want.texts);
    }
  }
  p.check_buffers(want.may_write);
}

std::string row_name(const ::testing::TestParamInfo<size_t>& info) {
  const probe::Row& r = probe::rows()[info.param];
  return r.family + "_" + r.name + (r.where == probe::RYX3 ? "_ryx3" : "_cpu");
}

INSTANTIATE_TEST_SUITE_P(Probe, BadCall, ::testing::Range(size_t(0), probe::rows().size()),
                         row_name);

// A family that exports operators keeps rows in the table: a new export list
// without rows fails here.
TEST(BadCallTable, EveryExportedFamilyHasRows) {
  std::set<std::string> families;
  for (const probe::Row& r : probe::rows()) families.insert(r.family);
  for (const auto& e : std::filesystem::directory_iterator(PROBE_EXPORT_LISTS)) {
    if (e.path().extension() != ".txt") continue;
    const std::string family = e.path().stem().string();
    EXPECT_TRUE(families.count(family)) << "no probe rows for the exported family " << family;
  }
  for (const char* part : {"block_core", "attn_param"})
    EXPECT_TRUE(families.count(part)) << "no probe rows for " << part;
}

// Every exported operator of the platform libraries keeps rows that call it.
TEST(BadCallTable, EveryPlatformOperatorHasRows) {
  std::set<std::pair<std::string, std::string>> called;
  for (const probe::Row& r : probe::rows())
    if (!r.entry.empty()) called.insert({r.family, r.entry});
  // Functions at namespace scope, by their demangled export lines.
  const std::regex entry(R"(^(?:int )?quarn::ryx::\w+::([a-z]\w*)[<(])");
  // Exported helpers of the operator-API library that are no operators.
  const std::set<std::string> helpers = {"device_type_name", "short_file_path",
                                         "npy_short_file_path"};
  for (const char* library : {"api", "blas", "flash_attention", "dnn"}) {
    std::ifstream list(std::string(PROBE_PLATFORM_DIR) + "/" + library + "/exports.txt");
    ASSERT_TRUE(list) << library;
    std::set<std::string> names;
    std::smatch m;
    for (std::string line; std::getline(list, line);)
      if (std::regex_search(line, m, entry) && !helpers.count(m[1])) names.insert(m[1]);
    EXPECT_FALSE(names.empty()) << library;
    for (const std::string& name : names)
      EXPECT_TRUE(called.count({library, name})) << "no probe rows call " << library << " " << name;
  }
}

}  // namespace probe_test
