# The reply-stream reader under libFuzzer (clang only). It is built from its own sources, which
# need no more than GLib and the JSON helpers.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz_event_stream needs clang; not built")
  return()
endif()
add_executable(fuzz_event_stream ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_event_stream.cpp
  ${CMAKE_SOURCE_DIR}/src/completion/event_stream.cpp ${CMAKE_SOURCE_DIR}/src/completion/event_json.cpp
  ${CMAKE_SOURCE_DIR}/src/completion/tool_calls.cpp ${CMAKE_SOURCE_DIR}/src/util/json_read.cpp
  ${CMAKE_SOURCE_DIR}/src/util/json_write.cpp ${CMAKE_SOURCE_DIR}/src/util/text.cpp)
target_include_directories(fuzz_event_stream PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(fuzz_event_stream PRIVATE ${VELMORA_WARNINGS}
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_event_stream PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_event_stream PRIVATE PkgConfig::GLIB nlohmann_json::nlohmann_json)
