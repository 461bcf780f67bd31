# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/bench
# Build directory: /work/wt/i16-quant/build2/bench
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("allreduce")
subdirs("attention")
subdirs("blocks")
subdirs("blocks_attention")
subdirs("blocks_norm_rope")
subdirs("conv")
subdirs("ffn")
subdirs("gemm")
subdirs("layers")
subdirs("runtime")
subdirs("sort")
