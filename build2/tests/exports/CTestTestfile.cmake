# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/exports
# Build directory: /work/wt/i16-quant/build2/tests/exports
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[exports_ryxrt]=] "/work/wt/i16-quant/tests/exports/check_exports.sh" "/work/wt/i16-quant/build2/lib/libryxrt.so.2" "/work/wt/i16-quant/platform/runtime/exports.txt")
set_tests_properties([=[exports_ryxrt]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/exports/CMakeLists.txt;3;add_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;6;valtra_export_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;0;")
add_test([=[exports_ryxapi]=] "/work/wt/i16-quant/tests/exports/check_exports.sh" "/work/wt/i16-quant/build2/lib/libryxapi.so.0.1.0" "/work/wt/i16-quant/platform/api/exports.txt")
set_tests_properties([=[exports_ryxapi]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/exports/CMakeLists.txt;3;add_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;7;valtra_export_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;0;")
add_test([=[exports_valtra]=] "/work/wt/i16-quant/tests/exports/check_exports.sh" "/work/wt/i16-quant/build2/lib/libvaltra.so.0.1.0" "/work/wt/i16-quant/infer_ops/exports")
set_tests_properties([=[exports_valtra]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/exports/CMakeLists.txt;3;add_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;8;valtra_export_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;0;")
add_test([=[exports_ryxcl]=] "/work/wt/i16-quant/tests/exports/check_exports.sh" "/work/wt/i16-quant/build2/lib/libryxcl.so.0.1.0" "/work/wt/i16-quant/platform/ccl/exports.txt")
set_tests_properties([=[exports_ryxcl]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/exports/CMakeLists.txt;3;add_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;9;valtra_export_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;0;")
add_test([=[exports_ryx_blas]=] "/work/wt/i16-quant/tests/exports/check_exports.sh" "/work/wt/i16-quant/build2/lib/libryx_blas.so.0.1.0" "/work/wt/i16-quant/platform/blas/exports.txt")
set_tests_properties([=[exports_ryx_blas]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/exports/CMakeLists.txt;3;add_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;10;valtra_export_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;0;")
add_test([=[exports_dmt_blocks]=] "/work/wt/i16-quant/tests/exports/check_exports.sh" "/work/wt/i16-quant/build2/lib/libdmt_blocks.so.0.1.0" "/work/wt/i16-quant/block_library/exports.txt")
set_tests_properties([=[exports_dmt_blocks]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/exports/CMakeLists.txt;3;add_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;11;valtra_export_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;0;")
add_test([=[exports_ryx_flash_attention]=] "/work/wt/i16-quant/tests/exports/check_exports.sh" "/work/wt/i16-quant/build2/lib/libryx_flash_attention.so.0.1.0" "/work/wt/i16-quant/platform/flash_attention/exports.txt")
set_tests_properties([=[exports_ryx_flash_attention]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/exports/CMakeLists.txt;3;add_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;12;valtra_export_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;0;")
add_test([=[exports_ryx_dnn]=] "/work/wt/i16-quant/tests/exports/check_exports.sh" "/work/wt/i16-quant/build2/lib/libryx_dnn.so.0.1.0" "/work/wt/i16-quant/platform/dnn/exports.txt")
set_tests_properties([=[exports_ryx_dnn]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/exports/CMakeLists.txt;3;add_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;13;valtra_export_test;/work/wt/i16-quant/tests/exports/CMakeLists.txt;0;")
