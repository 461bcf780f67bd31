# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/framework
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/framework
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/framework/framework_tests[1]_include.cmake")
add_test([=[float_modes_default]=] "/work/wt/i16-quant/build2/bin/float_modes_tests")
set_tests_properties([=[float_modes_default]=] PROPERTIES  ENVIRONMENT "FP16_EXPECT=flush;BF16_EXPECT=even" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;16;add_test;/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;19;float_modes_case;/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;0;")
add_test([=[float_modes_upper_case]=] "/work/wt/i16-quant/build2/bin/float_modes_tests")
set_tests_properties([=[float_modes_upper_case]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=RYX3;RYXAPI_BF16_ROUND_MODE=RN;FP16_EXPECT=keep;BF16_EXPECT=away" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;16;add_test;/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;20;float_modes_case;/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;0;")
add_test([=[float_modes_empty_hides_second]=] "/work/wt/i16-quant/build2/bin/float_modes_tests")
set_tests_properties([=[float_modes_empty_hides_second]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=;RYXAPI_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE= rn;FP16_EXPECT=flush;BF16_EXPECT=even" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;16;add_test;/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;21;float_modes_case;/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;0;")
add_test([=[float_modes_second_source]=] "/work/wt/i16-quant/build2/bin/float_modes_tests")
set_tests_properties([=[float_modes_second_source]=] PROPERTIES  ENVIRONMENT "RYXAPI_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rne;FP16_EXPECT=keep;BF16_EXPECT=even" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;16;add_test;/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;22;float_modes_case;/work/wt/i16-quant/tests/infer_ops/framework/CMakeLists.txt;0;")
