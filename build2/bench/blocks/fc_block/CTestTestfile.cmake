# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/bench/blocks/fc_block
# Build directory: /work/wt/i16-quant/build2/bench/blocks/fc_block
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
