# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[device_vs_host]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests")
set_tests_properties([=[device_vs_host]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/CMakeLists.txt;4;add_test;/work/wt/i16-quant/tests/infer_ops/CMakeLists.txt;0;")
subdirs("act")
subdirs("add")
subdirs("basic_fill_copy")
subdirs("cast")
subdirs("cpu_only")
subdirs("evaluation")
subdirs("framework")
subdirs("fusion")
subdirs("gemm")
subdirs("layer_norm")
subdirs("paged_cache")
subdirs("quant")
subdirs("rms_norm")
subdirs("rope")
subdirs("seq_cache")
subdirs("sequence")
subdirs("sort")
subdirs("transpose")
