#include "test_kernels.h"

RYX_KERNEL(0, rt_test::Echo)
RYX_KERNEL(0, rt_test::Affine)
RYX_KERNEL(1, rt_test::Faulty)
