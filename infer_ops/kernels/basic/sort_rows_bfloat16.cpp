// The row sorts of bfloat16 keys.
#include "kernels/basic/sort_core.h"
#include "kernels/basic/sort_rows.h"

INFER_SORT_LOCAL_ROWS_FOR(INFER_SORT_LOCAL_ROWS_INSTANCE, bfloat16)
