// The row sorts of long keys.
#include "kernels/basic/sort_core.h"
#include "kernels/basic/sort_rows.h"

INFER_SORT_LOCAL_ROWS_FOR(INFER_SORT_LOCAL_ROWS_INSTANCE, long)
INFER_SORT_RADIX_ROWS_FOR(INFER_SORT_RADIX_ROWS_INSTANCE, long)
