# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/platform/ccl
# Build directory: /work/wt/i16-quant/build2/platform/ccl
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
