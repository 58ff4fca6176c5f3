# Reference data for the half precision and hipRAND tests: numpy's float16
# conversions, generated at build time, and outputs that the real hipRAND
# library computed.
set(HALF_NUMPY_TABLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/half_numpy_tables)
set(HALF_NUMPY_TABLES
  ${HALF_NUMPY_TABLE_DIR}/half_to_float.bin
  ${HALF_NUMPY_TABLE_DIR}/float_to_half.bin
  ${HALF_NUMPY_TABLE_DIR}/double_to_half.bin)
set(HALF_NUMPY_TABLE_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/reference/half_numpy_tables.py)
add_custom_command(
  OUTPUT ${HALF_NUMPY_TABLES}
  COMMAND /usr/bin/python3 ${HALF_NUMPY_TABLE_SCRIPT} ${HALF_NUMPY_TABLE_DIR}
  DEPENDS ${HALF_NUMPY_TABLE_SCRIPT}
  COMMENT "numpy float16 reference tables")
add_custom_target(half_numpy_tables DEPENDS ${HALF_NUMPY_TABLES})
add_dependencies(platform_tests half_numpy_tables)
target_compile_definitions(platform_tests PRIVATE
  HALF_NUMPY_TABLE_DIR="${HALF_NUMPY_TABLE_DIR}"
  HIPRAND_REFERENCE_TSV="${CMAKE_CURRENT_SOURCE_DIR}/reference/hiprand_reference.tsv")
