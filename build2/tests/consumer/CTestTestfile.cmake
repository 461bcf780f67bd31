# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/consumer
# Build directory: /work/wt/i16-quant/build2/tests/consumer
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[install_and_consume]=] "/work/wt/i16-quant/tests/consumer/consumer_test.sh" "/work/wt/i16-quant/build2" "/work/wt/i16-quant" "/usr/bin/c++")
set_tests_properties([=[install_and_consume]=] PROPERTIES  TIMEOUT "600" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/consumer/CMakeLists.txt;2;add_test;/work/wt/i16-quant/tests/consumer/CMakeLists.txt;0;")
