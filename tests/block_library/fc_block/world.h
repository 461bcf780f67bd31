// The communicator, rank and context of the tensor-parallel tests' process,
// set up by fc_parallel_test.cpp's main. One device context serves the whole
// process: the process-wide Distribution keeps the stream of its first use.
#pragma once

#include "ryxapi/context.h"
#include "ryxcl/ryxcl.h"

namespace fc_test {

extern RYXCLContext_t g_world;
extern int g_rank, g_size;
extern quarn::ryx::api::Context* g_ctx;

}  // namespace fc_test
