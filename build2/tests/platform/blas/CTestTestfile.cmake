# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/platform/blas
# Build directory: /work/wt/i16-quant/build2/tests/platform/blas
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/platform/blas/blas_tests[1]_include.cmake")
include("/work/wt/i16-quant/build2/tests/platform/blas/blas_kernel_tests[1]_include.cmake")
add_test([=[blas_stable_bits_across_threads]=] "sh" "-c" "RYX_HW_THREADS=1 \$0 one.bin && RYX_HW_THREADS=3 \$0 three.bin && RYX_HW_THREADS=8 \$0 eight.bin && cmp one.bin three.bin && cmp one.bin eight.bin" "/work/wt/i16-quant/build2/bin/blas_stable_dump")
set_tests_properties([=[blas_stable_bits_across_threads]=] PROPERTIES  WORKING_DIRECTORY "/work/wt/i16-quant/build2/tests/platform/blas" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/platform/blas/CMakeLists.txt;9;add_test;/work/wt/i16-quant/tests/platform/blas/CMakeLists.txt;0;")
add_test([=[blas_mpi_np2_fused_all_reduce]=] "/usr/bin/mpiexec" "-n" "2" "--allow-run-as-root" "--oversubscribe" "--bind-to" "none" "/work/wt/i16-quant/build2/bin/blas_mpi_tests")
set_tests_properties([=[blas_mpi_np2_fused_all_reduce]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo;OMPI_MCA_btl_vader_single_copy_mechanism=none;OMPI_MCA_mpi_yield_when_idle=1;RYX_HW_THREADS=2;RYXAPI_GM_WORKSPACE_SIZE=64M" PROCESSORS "2" TIMEOUT "180" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/platform/blas/CMakeLists.txt;19;add_test;/work/wt/i16-quant/tests/platform/blas/CMakeLists.txt;0;")
add_test([=[blas_fused_all_reduce_world_of_one]=] "/work/wt/i16-quant/build2/bin/blas_mpi_tests")
set_tests_properties([=[blas_fused_all_reduce_world_of_one]=] PROPERTIES  ENVIRONMENT "OMPI_MCA_btl=self,vader;OMPI_MCA_pml=ob1;OMPI_MCA_oob_tcp_if_include=lo" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/platform/blas/CMakeLists.txt;27;add_test;/work/wt/i16-quant/tests/platform/blas/CMakeLists.txt;0;")
