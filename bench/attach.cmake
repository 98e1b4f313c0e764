# Attaching a 20 MiB JPEG through the reader thread: the longest main-loop stall meanwhile, and
# the time the same read takes when it runs on the main loop. No display needed.
add_executable(bench_attach bench_attach.cpp)
target_compile_options(bench_attach PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(bench_attach PRIVATE velmora_engine benchmark::benchmark)
