# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/block_library/ffn_block
# Build directory: /work/wt/i16-quant/build2/tests/block_library/ffn_block
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[ffn_block_fast_swiglu_1]=] "/work/wt/i16-quant/build2/bin/ffn_block_tests")
set_tests_properties([=[ffn_block_fast_swiglu_1]=] PROPERTIES  ENVIRONMENT "DMT_USE_FAST_SWIGLU=1;FFN_TEST_FUSED=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/ffn_block/CMakeLists.txt;13;add_test;/work/wt/i16-quant/tests/block_library/ffn_block/CMakeLists.txt;0;")
add_test([=[ffn_block_fast_swiglu_unset]=] "/work/wt/i16-quant/build2/bin/ffn_block_tests")
set_tests_properties([=[ffn_block_fast_swiglu_unset]=] PROPERTIES  ENVIRONMENT "FFN_TEST_FUSED=0" ENVIRONMENT_MODIFICATION "DMT_USE_FAST_SWIGLU=unset:" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/ffn_block/CMakeLists.txt;13;add_test;/work/wt/i16-quant/tests/block_library/ffn_block/CMakeLists.txt;0;")
add_test([=[ffn_block_mpi_np2]=] "/usr/bin/mpiexec" "-n" "2" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/ffn_mpi_tests")
set_tests_properties([=[ffn_block_mpi_np2]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=256M" ENVIRONMENT_MODIFICATION "DMT_USE_FC_ALL_REDUCE=unset:;DMT_USE_FAST_SWIGLU=unset:" PROCESSORS "2" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/ffn_block/CMakeLists.txt;28;add_test;/work/wt/i16-quant/tests/block_library/ffn_block/CMakeLists.txt;0;")
