// The layer-norm int8 forms' value loops of float16 rows from x + y in float
// (ln_quant.h).
#include "kernels/layer_norm/ln_quant.h"

INFER_LN_QUANT_VALUES(float16, Src::kSum)
