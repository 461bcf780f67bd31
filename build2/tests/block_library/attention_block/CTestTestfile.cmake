# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/block_library/attention_block
# Build directory: /work/wt/i16-quant/build2/tests/block_library/attention_block
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/block_library/attention_block/attention_block_tests[1]_include.cmake")
add_test([=[attention_entries_boost_1]=] "/work/wt/i16-quant/build2/bin/attention_entry_tests")
set_tests_properties([=[attention_entries_boost_1]=] PROPERTIES  ENVIRONMENT "DMT_RYFA_BOOST=1;BOOST_EXPECTED=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/attention_block/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/block_library/attention_block/CMakeLists.txt;0;")
add_test([=[attention_entries_boost_true]=] "/work/wt/i16-quant/build2/bin/attention_entry_tests")
set_tests_properties([=[attention_entries_boost_true]=] PROPERTIES  ENVIRONMENT "DMT_RYFA_BOOST=true;BOOST_EXPECTED=0" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/attention_block/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/block_library/attention_block/CMakeLists.txt;0;")
add_test([=[attention_entries_boost_unset]=] "/work/wt/i16-quant/build2/bin/attention_entry_tests")
set_tests_properties([=[attention_entries_boost_unset]=] PROPERTIES  ENVIRONMENT "BOOST_EXPECTED=0" ENVIRONMENT_MODIFICATION "DMT_RYFA_BOOST=unset:" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/attention_block/CMakeLists.txt;15;add_test;/work/wt/i16-quant/tests/block_library/attention_block/CMakeLists.txt;0;")
