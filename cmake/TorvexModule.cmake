# Helpers shared by every target of the project.

find_library(TORVEX_TORCH_PYTHON_LIBRARY torch_python
  PATHS ${TORCH_INSTALL_PREFIX}/lib REQUIRED)

# GPU units (*.hip) are plain C++ on the CPU platform. Their threads run on
# small fiber stacks: frames larger than a page touch every page on the way
# down, so that an overflow reaches the guard page instead of stepping over it.
function(torvex_hip_sources)
  foreach(src ${ARGN})
    if(src MATCHES "\\.hip$")
      set_source_files_properties(${src} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS -fstack-clash-protection)
    endif()
  endforeach()
endfunction()

# torvex_add_library(<name> SOURCES <files...> [LIBRARIES <libs...>] [TORCH])
# A static library of sources that several modules or suites share, compiled
# once. TORCH: the sources include PyTorch's headers.
function(torvex_add_library name)
  cmake_parse_arguments(ARG "TORCH" "" "SOURCES;LIBRARIES" ${ARGN})
  torvex_hip_sources(${ARG_SOURCES})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/csrc/includes)
  target_compile_options(${name} PRIVATE ${TORVEX_WARNINGS})
  target_link_libraries(${name} PUBLIC hostgpu ${ARG_LIBRARIES})
  if(ARG_TORCH)
    target_compile_options(${name} PRIVATE ${TORCH_CXX_FLAGS})
    target_link_libraries(${name} PUBLIC ${TORCH_LIBRARIES})
  endif()
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden)
endfunction()

# torvex_add_module(<name> SOURCES <files...> [DEFINITIONS <defs...>] [LIBRARIES <libs...>])
# Builds one Python extension module against Debian's PyTorch and the GPU
# platform library, into ${TORVEX_MODULE_DIR}.
function(torvex_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINITIONS;LIBRARIES" ${ARGN})
  torvex_hip_sources(${ARG_SOURCES})
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE TORCH_EXTENSION_NAME=${name} ${ARG_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${TORVEX_WARNINGS} ${TORCH_CXX_FLAGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/csrc/includes)
  target_link_libraries(${name} PRIVATE hostgpu ${TORCH_LIBRARIES}
    ${TORVEX_TORCH_PYTHON_LIBRARY} ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${TORVEX_MODULE_DIR}
    BUILD_RPATH "$ORIGIN"
    CXX_VISIBILITY_PRESET hidden)
endfunction()

# torvex_add_test(<name> SOURCES <files...> [LIBRARIES <libs...>] [INCLUDES <dirs...>]
#                 [OPTIONS <flags...>] [TORCH] [DISCOVER])
# Builds one GoogleTest suite of the project: warnings, the shared headers of
# csrc/includes, the shared C++ test support of tests/cpp/support, the
# platform's checking aids and the run path to the platform library. TORCH: the suite includes PyTorch's headers. DISCOVER:
# each test becomes a ctest test; otherwise the caller registers the runs.
function(torvex_add_test name)
  cmake_parse_arguments(ARG "TORCH;DISCOVER" "" "SOURCES;LIBRARIES;INCLUDES;OPTIONS" ${ARGN})
  torvex_hip_sources(${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/csrc/includes
    ${PROJECT_SOURCE_DIR}/tests/cpp/support ${ARG_INCLUDES})
  target_compile_options(${name} PRIVATE ${TORVEX_WARNINGS} ${ARG_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} hostgpu_testing GTest::gtest_main)
  if(ARG_TORCH)
    target_compile_options(${name} PRIVATE ${TORCH_CXX_FLAGS})
    target_link_libraries(${name} PRIVATE ${TORCH_LIBRARIES})
  endif()
  set_target_properties(${name} PROPERTIES BUILD_RPATH ${TORVEX_MODULE_DIR})
  if(ARG_DISCOVER)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
