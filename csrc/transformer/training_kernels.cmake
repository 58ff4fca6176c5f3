# The GPU units of the training layer, built twice: the plain kernels and the
# stochastic variants (fewer barriers, packed half arithmetic in dropout),
# selected at compile time by TORVEX_STOCHASTIC_KERNELS.
file(GLOB TORVEX_TRAINING_KERNEL_UNITS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_kernels.hip)
torvex_hip_sources(${TORVEX_TRAINING_KERNEL_UNITS})
foreach(variant plain stoch)
  if(variant STREQUAL plain)
    set(lib torvex_training_kernels)
  else()
    set(lib torvex_training_kernels_stoch)
  endif()
  add_library(${lib} STATIC ${TORVEX_TRAINING_KERNEL_UNITS})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/csrc/includes)
  # The kernels fix their arithmetic order, fused multiply-adds included: no
  # contraction of other products and sums (the GPU units ask the device
  # compiler for the same).
  target_compile_options(${lib} PRIVATE ${TORVEX_WARNINGS} -ffp-contract=off)
  target_link_libraries(${lib} PUBLIC torvex_gpu_platform)
  if(variant STREQUAL stoch)
    target_compile_definitions(${lib} PRIVATE TORVEX_STOCHASTIC_KERNELS=1)
  endif()
endforeach()
