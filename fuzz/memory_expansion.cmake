# Memory expansion and the before-submit rules under libFuzzer (clang only). The engine is
# instrumented by fuzz/agents.cmake.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz_memory_expansion needs clang; not built")
  return()
endif()
add_executable(fuzz_memory_expansion ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_memory_expansion.cpp)
target_compile_options(fuzz_memory_expansion PRIVATE ${VELMORA_WARNINGS}
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_memory_expansion PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_memory_expansion PRIVATE velmora_engine)
