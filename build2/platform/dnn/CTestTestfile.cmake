# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/platform/dnn
# Build directory: /work/wt/i16-quant/build2/platform/dnn
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
