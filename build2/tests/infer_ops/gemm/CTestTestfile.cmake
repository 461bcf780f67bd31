# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/gemm
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/gemm
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/gemm/gemm_tests[1]_include.cmake")
add_test([=[smooth_quant_switch_0]=] "/work/wt/i16-quant/build2/bin/gemm_tests" "--gtest_filter=SmoothQuantSwitch.*")
set_tests_properties([=[smooth_quant_switch_0]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;10;add_test;/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;0;")
add_test([=[smooth_quant_switch_1]=] "/work/wt/i16-quant/build2/bin/gemm_tests" "--gtest_filter=SmoothQuantSwitch.*")
set_tests_properties([=[smooth_quant_switch_1]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=true" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;10;add_test;/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;0;")
add_test([=[smooth_quant_switch_2]=] "/work/wt/i16-quant/build2/bin/gemm_tests" "--gtest_filter=SmoothQuantSwitch.*")
set_tests_properties([=[smooth_quant_switch_2]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=01" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;10;add_test;/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;0;")
add_test([=[smooth_quant_switch_3]=] "/work/wt/i16-quant/build2/bin/gemm_tests" "--gtest_filter=SmoothQuantSwitch.*")
set_tests_properties([=[smooth_quant_switch_3]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=1 " _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;10;add_test;/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;0;")
add_test([=[smooth_quant_switch_4]=] "/work/wt/i16-quant/build2/bin/gemm_tests" "--gtest_filter=SmoothQuantSwitch.*")
set_tests_properties([=[smooth_quant_switch_4]=] PROPERTIES  ENVIRONMENT "KOVIR_QUANT_QTU=0" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;10;add_test;/work/wt/i16-quant/tests/infer_ops/gemm/CMakeLists.txt;0;")
