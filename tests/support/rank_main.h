// The main of a test program that runs as several ranks under mpirun: every
// rank joins the world and runs the same tests. Rank 0 alone prints the
// passes; every rank prints its failures under its number, so that a
// failure on one rank is not lost among the others' passes. Link the target
// valtra_rank_main and the library that provides the collectives.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "ryxapi/context.h"
#include "ryxcl/ryxcl.h"

namespace rank_main {

class FailuresOnly : public ::testing::EmptyTestEventListener {
 public:
  explicit FailuresOnly(int rank) : rank_(rank) {}
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed())
      std::fprintf(stderr, "[rank %d] %s:%d: %s\n", rank_, r.file_name() ? r.file_name() : "?",
                   r.line_number(), r.summary());
  }

 private:
  int rank_;
};

// Joins the world (its communicator, this rank and the rank count into
// world, rank and size), makes a device context into *ctx when ctx is
// given, calls `setup` (false ends the program with 1), runs the tests and
// leaves the world. Returns what the tests return.
inline int run_tests(int argc, char** argv, RYXCLContext_t& world, int& rank, int& size,
                     quarn::ryx::api::Context** ctx = nullptr,
                     const std::function<bool()>& setup = {}) {
  ::testing::InitGoogleTest(&argc, argv);
  if (ryxcl_comm_init_world(&world) != RYXCL_SUCCESS) {
    std::fprintf(stderr, "no communicator\n");
    return 1;
  }
  ryxcl_comm_rank(world, &rank);
  ryxcl_comm_size(world, &size);
  if (ctx) *ctx = new quarn::ryx::api::Context(quarn::ryx::api::RYX3);
  if (setup && !setup()) return 1;
  if (rank != 0) {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailuresOnly(rank));
  }
  const int rc = RUN_ALL_TESTS();
  if (ctx) {
    delete *ctx;
    *ctx = nullptr;
  }
  ryxcl_finalize();
  return rc;
}

}  // namespace rank_main
