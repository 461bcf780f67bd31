# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/platform/flash_attention
# Build directory: /work/wt/i16-quant/build2/tests/platform/flash_attention
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/platform/flash_attention/flash_attention_tests[1]_include.cmake")
include("/work/wt/i16-quant/build2/tests/platform/flash_attention/flash_attention_kernel_tests[1]_include.cmake")
