# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/support
# Build directory: /work/wt/i16-quant/build2/tests/support
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
