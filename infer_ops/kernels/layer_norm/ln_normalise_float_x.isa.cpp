// The layer-norm normalised rows of float tensors from x (ln_normalise.h).
#include "kernels/layer_norm/ln_normalise.h"

INFER_LN_NORMALISE_CHUNK(float, Src::kX)
