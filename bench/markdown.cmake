# Parsing replies into tagged blocks, without a display: a reply of deeply nested lists.
if(VELMORA_GUI)
  add_executable(bench_markdown bench_markdown.cpp)
  target_compile_options(bench_markdown PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(bench_markdown PRIVATE velmora_markdown benchmark::benchmark)
endif()
