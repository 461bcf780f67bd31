// Everything an operator source includes.
#pragma once

#include "call.h"
#include "elem_types.h"
#include "float16.h"
#include "launch.h"
#include "nan_first.h"
#include "quant_round.h"
#include "region.h"
#include "scratch.h"
#include "trace.h"
#include "ryxapi/context.h"
#include "ryxapi/copy.h"
#include "ryxapi/report.h"

namespace infer_ops {
using quarn::ryx::api::Context;
using quarn::ryx::api::VectorParam;
}  // namespace infer_ops
