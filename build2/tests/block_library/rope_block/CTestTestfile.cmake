# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/block_library/rope_block
# Build directory: /work/wt/i16-quant/build2/tests/block_library/rope_block
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/block_library/rope_block/rope_block_tests[1]_include.cmake")
