# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/examples/tiny_lm
# Build directory: /work/wt/i16-quant/build2/tests/examples/tiny_lm
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/examples/tiny_lm/tiny_lm_unit_tests[1]_include.cmake")
add_test([=[tiny_lm_check]=] "/work/wt/i16-quant/tests/examples/tiny_lm/tiny_lm_check.sh" "/work/wt/i16-quant/build2/bin/tiny_lm" "/usr/bin/python3" "4" "1" "/work/wt/i16-quant/build2/tests/examples/tiny_lm/check")
set_tests_properties([=[tiny_lm_check]=] PROPERTIES  PROCESSORS "2" TIMEOUT "600" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/examples/tiny_lm/CMakeLists.txt;27;add_test;/work/wt/i16-quant/tests/examples/tiny_lm/CMakeLists.txt;0;")
add_test([=[tiny_lm_reference]=] "/work/wt/i16-quant/tests/examples/tiny_lm/tiny_lm_reference.sh" "/work/wt/i16-quant/build2/bin/tiny_lm" "/usr/bin/python3" "4" "/work/wt/i16-quant/build2/tests/examples/tiny_lm/reference")
set_tests_properties([=[tiny_lm_reference]=] PROPERTIES  PROCESSORS "2" TIMEOUT "600" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/examples/tiny_lm/CMakeLists.txt;30;add_test;/work/wt/i16-quant/tests/examples/tiny_lm/CMakeLists.txt;0;")
add_test([=[tiny_lm_ranks_np2]=] "/work/wt/i16-quant/tests/examples/tiny_lm/tiny_lm_ranks.sh" "/work/wt/i16-quant/build2/bin/tiny_lm" "/usr/bin/python3" "4" "/work/wt/i16-quant/build2/tests/examples/tiny_lm/ranks" "/usr/bin/mpiexec" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none")
set_tests_properties([=[tiny_lm_ranks_np2]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYXAPI_GM_WORKSPACE_SIZE=256M" PROCESSORS "2" TIMEOUT "600" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/examples/tiny_lm/CMakeLists.txt;37;add_test;/work/wt/i16-quant/tests/examples/tiny_lm/CMakeLists.txt;0;")
