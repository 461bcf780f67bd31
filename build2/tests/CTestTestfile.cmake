# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests
# Build directory: /work/wt/i16-quant/build2/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("block_library")
subdirs("consumer")
subdirs("examples")
subdirs("exports")
subdirs("infer_ops")
subdirs("platform")
subdirs("support")
subdirs("tools")
