# Helpers shared by every target of the project.

find_library(TORVEX_TORCH_PYTHON_LIBRARY torch_python
  PATHS ${TORCH_INSTALL_PREFIX}/lib REQUIRED)

# GPU units (*.hip) are plain C++ on the CPU platform.
function(torvex_hip_sources)
  set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX)
endfunction()

# torvex_add_module(<name> SOURCES <files...> [DEFINITIONS <defs...>] [LIBRARIES <libs...>])
# Builds one Python extension module against Debian's PyTorch and the GPU
# platform library, into ${TORVEX_MODULE_DIR}.
function(torvex_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINITIONS;LIBRARIES" ${ARGN})
  foreach(src ${ARG_SOURCES})
    if(src MATCHES "\\.hip$")
      torvex_hip_sources(${src})
    endif()
  endforeach()
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE TORCH_EXTENSION_NAME=${name} ${ARG_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${TORVEX_WARNINGS} ${TORCH_CXX_FLAGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/csrc/includes)
  target_link_libraries(${name} PRIVATE torvex_gpu_platform ${TORCH_LIBRARIES}
    ${TORVEX_TORCH_PYTHON_LIBRARY} ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${TORVEX_MODULE_DIR}
    BUILD_RPATH "$ORIGIN"
    CXX_VISIBILITY_PRESET hidden)
endfunction()
