// The row sorts of float keys.
#include "kernels/basic/sort_core.h"
#include "kernels/basic/sort_rows.h"

INFER_SORT_LOCAL_ROWS_FOR(INFER_SORT_LOCAL_ROWS_INSTANCE, float)
INFER_SORT_RADIX_ROWS_FOR(INFER_SORT_RADIX_ROWS_INSTANCE, float)
