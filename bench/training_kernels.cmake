# The training kernels against their PyTorch counterparts on this CPU.
if(TARGET torvex_training_kernels)
  add_executable(bench_training_kernels ${CMAKE_CURRENT_LIST_DIR}/bench_training_kernels.cpp)
  target_compile_options(bench_training_kernels PRIVATE ${TORVEX_WARNINGS} ${TORCH_CXX_FLAGS})
  target_link_libraries(bench_training_kernels PRIVATE torvex_training_kernels ${TORCH_LIBRARIES})
  set_target_properties(bench_training_kernels PROPERTIES BUILD_RPATH ${TORVEX_MODULE_DIR})
endif()
