// The layer-norm normalised rows of bfloat16 tensors from x + y rounded to
// bfloat16 (ln_normalise.h).
#include "kernels/layer_norm/ln_normalise.h"

INFER_LN_NORMALISE_CHUNK(bfloat16, Src::kSumRounded)
