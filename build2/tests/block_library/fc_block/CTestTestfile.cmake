# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/block_library/fc_block
# Build directory: /work/wt/i16-quant/build2/tests/block_library/fc_block
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/block_library/fc_block/fc_block_tests[1]_include.cmake")
add_test([=[fc_fast_swiglu_switch_1]=] "/work/wt/i16-quant/build2/bin/fc_swiglu_switch_tests")
set_tests_properties([=[fc_fast_swiglu_switch_1]=] PROPERTIES  ENVIRONMENT "DMT_USE_FAST_SWIGLU=1;FC_TEST_FUSED=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;22;add_test;/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;0;")
add_test([=[fc_fast_swiglu_switch_true]=] "/work/wt/i16-quant/build2/bin/fc_swiglu_switch_tests")
set_tests_properties([=[fc_fast_swiglu_switch_true]=] PROPERTIES  ENVIRONMENT "DMT_USE_FAST_SWIGLU=true;FC_TEST_FUSED=0" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;22;add_test;/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;0;")
add_test([=[fc_fast_swiglu_switch_01]=] "/work/wt/i16-quant/build2/bin/fc_swiglu_switch_tests")
set_tests_properties([=[fc_fast_swiglu_switch_01]=] PROPERTIES  ENVIRONMENT "DMT_USE_FAST_SWIGLU=01;FC_TEST_FUSED=0" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;22;add_test;/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;0;")
add_test([=[fc_fast_swiglu_switch_unset]=] "/work/wt/i16-quant/build2/bin/fc_swiglu_switch_tests")
set_tests_properties([=[fc_fast_swiglu_switch_unset]=] PROPERTIES  ENVIRONMENT "FC_TEST_FUSED=0" ENVIRONMENT_MODIFICATION "DMT_USE_FAST_SWIGLU=unset:" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;22;add_test;/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;0;")
add_test([=[fc_parallel_world_of_one]=] "/work/wt/i16-quant/build2/bin/fc_parallel_tests" "--gtest_filter=FcParallelSingle.*")
set_tests_properties([=[fc_parallel_world_of_one]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=256M" ENVIRONMENT_MODIFICATION "DMT_USE_FC_ALL_REDUCE=unset:;DMT_USE_FAST_SWIGLU=unset:" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;47;add_test;/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;0;")
add_test([=[fc_blocks_mpi_np2]=] "/usr/bin/mpiexec" "-n" "2" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/fc_parallel_tests" "--gtest_filter=FcAcrossRanks.*")
set_tests_properties([=[fc_blocks_mpi_np2]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=256M" ENVIRONMENT_MODIFICATION "DMT_USE_FC_ALL_REDUCE=unset:;DMT_USE_FAST_SWIGLU=unset:" PROCESSORS "2" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;51;add_test;/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;0;")
add_test([=[fc_blocks_mpi_np4]=] "/usr/bin/mpiexec" "-n" "4" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/fc_parallel_tests" "--gtest_filter=FcAcrossRanks.*")
set_tests_properties([=[fc_blocks_mpi_np4]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=256M" ENVIRONMENT_MODIFICATION "DMT_USE_FC_ALL_REDUCE=unset:;DMT_USE_FAST_SWIGLU=unset:" PROCESSORS "4" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;51;add_test;/work/wt/i16-quant/tests/block_library/fc_block/CMakeLists.txt;0;")
