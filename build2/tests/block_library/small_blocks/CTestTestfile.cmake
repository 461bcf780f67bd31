# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/block_library/small_blocks
# Build directory: /work/wt/i16-quant/build2/tests/block_library/small_blocks
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/block_library/small_blocks/small_block_tests[1]_include.cmake")
