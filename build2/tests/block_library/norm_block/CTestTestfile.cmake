# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/block_library/norm_block
# Build directory: /work/wt/i16-quant/build2/tests/block_library/norm_block
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/block_library/norm_block/norm_block_tests[1]_include.cmake")
add_test([=[norm_parallel_world_of_one]=] "/work/wt/i16-quant/build2/bin/norm_parallel_tests")
set_tests_properties([=[norm_parallel_world_of_one]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/norm_block/CMakeLists.txt;26;add_test;/work/wt/i16-quant/tests/block_library/norm_block/CMakeLists.txt;0;")
add_test([=[norm_parallel_mpi_np2]=] "/usr/bin/mpiexec" "-n" "2" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/norm_parallel_tests")
set_tests_properties([=[norm_parallel_mpi_np2]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M" PROCESSORS "2" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/norm_block/CMakeLists.txt;29;add_test;/work/wt/i16-quant/tests/block_library/norm_block/CMakeLists.txt;0;")
add_test([=[norm_parallel_mpi_np4]=] "/usr/bin/mpiexec" "-n" "4" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/norm_parallel_tests")
set_tests_properties([=[norm_parallel_mpi_np4]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=1;RYXAPI_GM_WORKSPACE_SIZE=64M" PROCESSORS "4" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/block_library/norm_block/CMakeLists.txt;29;add_test;/work/wt/i16-quant/tests/block_library/norm_block/CMakeLists.txt;0;")
