# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/block_library
# Build directory: /work/wt/i16-quant/build2/tests/block_library
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/block_library/block_core_tests[1]_include.cmake")
include("/work/wt/i16-quant/build2/tests/block_library/block_dist_tests[1]_include.cmake")
add_test([=[ccl_mpi_np2_shm]=] "/usr/bin/mpiexec" "-n" "2" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/ccl_mpi_tests")
set_tests_properties([=[ccl_mpi_np2_shm]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M" PROCESSORS "2" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/CMakeLists.txt;45;add_test;/work/wt/i16-quant/tests/block_library/CMakeLists.txt;0;")
add_test([=[ccl_mpi_np2_shm_segmented]=] "/usr/bin/mpiexec" "-n" "2" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/ccl_mpi_tests" "--gtest_filter=-*LargeBuffers*")
set_tests_properties([=[ccl_mpi_np2_shm_segmented]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M;RYXCL_SEGMENT_BYTES=4K" PROCESSORS "2" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/CMakeLists.txt;45;add_test;/work/wt/i16-quant/tests/block_library/CMakeLists.txt;0;")
add_test([=[ccl_mpi_np2_p2p_segmented]=] "/usr/bin/mpiexec" "-n" "2" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/ccl_mpi_tests" "--gtest_filter=-*LargeBuffers*")
set_tests_properties([=[ccl_mpi_np2_p2p_segmented]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M;RYXCL_SEGMENT_BYTES=4K;RYXCL_TRANSPORT=p2p" PROCESSORS "2" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/CMakeLists.txt;45;add_test;/work/wt/i16-quant/tests/block_library/CMakeLists.txt;0;")
add_test([=[ccl_mpi_np4_shm]=] "/usr/bin/mpiexec" "-n" "4" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/ccl_mpi_tests")
set_tests_properties([=[ccl_mpi_np4_shm]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M" PROCESSORS "4" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/CMakeLists.txt;45;add_test;/work/wt/i16-quant/tests/block_library/CMakeLists.txt;0;")
add_test([=[ccl_mpi_np4_shm_segmented]=] "/usr/bin/mpiexec" "-n" "4" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/ccl_mpi_tests" "--gtest_filter=-*LargeBuffers*")
set_tests_properties([=[ccl_mpi_np4_shm_segmented]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M;RYXCL_SEGMENT_BYTES=4K" PROCESSORS "4" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/CMakeLists.txt;45;add_test;/work/wt/i16-quant/tests/block_library/CMakeLists.txt;0;")
add_test([=[ccl_mpi_np4_p2p_segmented]=] "/usr/bin/mpiexec" "-n" "4" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/ccl_mpi_tests" "--gtest_filter=-*LargeBuffers*")
set_tests_properties([=[ccl_mpi_np4_p2p_segmented]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M;RYXCL_SEGMENT_BYTES=4K;RYXCL_TRANSPORT=p2p" PROCESSORS "4" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/CMakeLists.txt;45;add_test;/work/wt/i16-quant/tests/block_library/CMakeLists.txt;0;")
add_test([=[ccl_mpi_np9_shm_tiny_segments]=] "/usr/bin/mpiexec" "-n" "9" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/ccl_mpi_tests" "--gtest_filter=Collectives.WideElementsInManySegments")
set_tests_properties([=[ccl_mpi_np9_shm_tiny_segments]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M;RYXCL_SEGMENT_BYTES=64" PROCESSORS "9" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/CMakeLists.txt;60;add_test;/work/wt/i16-quant/tests/block_library/CMakeLists.txt;0;")
subdirs("attention_block")
subdirs("fc_block")
subdirs("ffn_block")
subdirs("norm_block")
subdirs("rope_block")
subdirs("small_blocks")
subdirs("transformer_block")
