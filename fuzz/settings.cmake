# The settings reader under libFuzzer (clang only).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz_settings needs clang; not built")
  return()
endif()
add_executable(fuzz_settings ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_settings.cpp)
target_compile_options(fuzz_settings PRIVATE ${VELMORA_WARNINGS}
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_settings PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_settings PRIVATE velmora_engine)
