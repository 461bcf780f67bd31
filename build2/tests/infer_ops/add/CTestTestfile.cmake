# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/add
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/add
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/add/add_tests[1]_include.cmake")
