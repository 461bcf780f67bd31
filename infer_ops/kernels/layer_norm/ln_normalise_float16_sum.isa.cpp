// The layer-norm normalised rows of float16 tensors from x + y in float
// (ln_normalise.h).
#include "kernels/layer_norm/ln_normalise.h"

INFER_LN_NORMALISE_CHUNK(float16, Src::kSum)
