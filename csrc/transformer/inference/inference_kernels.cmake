# The GPU units of the inference module. The float context transform is the
# training one, so the training kernels come along.
file(GLOB TORVEX_INFERENCE_KERNEL_UNITS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/csrc/*_kernels.hip)
torvex_hip_sources(${TORVEX_INFERENCE_KERNEL_UNITS})
add_library(torvex_inference_kernels STATIC ${TORVEX_INFERENCE_KERNEL_UNITS})
target_include_directories(torvex_inference_kernels PUBLIC
  ${PROJECT_SOURCE_DIR}/csrc/includes
  ${CMAKE_CURRENT_LIST_DIR}/includes)
# The kernels fix their arithmetic order, fused multiply-adds included: no
# contraction of other products and sums (the GPU units ask the device
# compiler for the same).
target_compile_options(torvex_inference_kernels PRIVATE ${TORVEX_WARNINGS} -ffp-contract=off)
target_link_libraries(torvex_inference_kernels PUBLIC torvex_gpu_platform torvex_training_kernels)
