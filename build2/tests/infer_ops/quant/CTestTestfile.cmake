# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/quant
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/quant
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/quant/quant_tests[1]_include.cmake")
add_test([=[quant2d_switches_0]=] "/work/wt/i16-quant/build2/bin/quant_tests" "--gtest_filter=Quant2dSwitches.*")
set_tests_properties([=[quant2d_switches_0]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
add_test([=[quant2d_switches_1]=] "/work/wt/i16-quant/build2/bin/quant_tests" "--gtest_filter=Quant2dSwitches.*")
set_tests_properties([=[quant2d_switches_1]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
add_test([=[quant2d_switches_2]=] "/work/wt/i16-quant/build2/bin/quant_tests" "--gtest_filter=Quant2dSwitches.*")
set_tests_properties([=[quant2d_switches_2]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=true" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
add_test([=[quant2d_switches_3]=] "/work/wt/i16-quant/build2/bin/quant_tests" "--gtest_filter=Quant2dSwitches.*")
set_tests_properties([=[quant2d_switches_3]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=01" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
add_test([=[quant2d_switches_4]=] "/work/wt/i16-quant/build2/bin/quant_tests" "--gtest_filter=Quant2dSwitches.*")
set_tests_properties([=[quant2d_switches_4]=] PROPERTIES  ENVIRONMENT "DMT_STABLE=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
add_test([=[quant2d_switches_5]=] "/work/wt/i16-quant/build2/bin/quant_tests" "--gtest_filter=Quant2dSwitches.*")
set_tests_properties([=[quant2d_switches_5]=] PROPERTIES  ENVIRONMENT "DMT_STABLE=true" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
add_test([=[quant2d_switches_6]=] "/work/wt/i16-quant/build2/bin/quant_tests" "--gtest_filter=Quant2dSwitches.*")
set_tests_properties([=[quant2d_switches_6]=] PROPERTIES  ENVIRONMENT "DMT_STABLE=01" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
add_test([=[quant2d_switches_7]=] "/work/wt/i16-quant/build2/bin/quant_tests" "--gtest_filter=Quant2dSwitches.*")
set_tests_properties([=[quant2d_switches_7]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=1;DMT_STABLE=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
add_test([=[quant_device_vs_host_fp16_ryx3]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*quant*:*cast_te*:*reduce_absmax*")
set_tests_properties([=[quant_device_vs_host_fp16_ryx3]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;24;add_test;/work/wt/i16-quant/tests/infer_ops/quant/CMakeLists.txt;0;")
