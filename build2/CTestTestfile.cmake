# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant
# Build directory: /work/wt/i16-quant/build2
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("platform")
subdirs("infer_ops")
subdirs("block_library")
subdirs("tools")
subdirs("examples")
subdirs("tests")
subdirs("bench")
