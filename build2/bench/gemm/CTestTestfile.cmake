# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/bench/gemm
# Build directory: /work/wt/i16-quant/build2/bench/gemm
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
