# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/block_library
# Build directory: /work/wt/i16-quant/build2/block_library
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
