# The agent definition loader under libFuzzer (clang only).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz_agent_loader needs clang; not built")
  return()
endif()
# The engine is instrumented for coverage and checked by the same sanitizers as the target.
target_compile_options(velmora_engine PRIVATE -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined)
add_executable(fuzz_agent_loader ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_agent_loader.cpp)
target_compile_options(fuzz_agent_loader PRIVATE ${VELMORA_WARNINGS}
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_agent_loader PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_agent_loader PRIVATE velmora_engine)
