# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/platform
# Build directory: /work/wt/i16-quant/build2/platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("runtime")
subdirs("api")
subdirs("blas")
subdirs("ccl")
subdirs("dnn")
subdirs("flash_attention")
subdirs("onednn")
