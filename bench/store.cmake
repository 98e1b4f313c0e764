# Opening an agent page, and starting the program, with 1,000 stored conversations of 50
# entries against an empty store. Needs an X server: `ninja run_bench_store` runs both under
# Xvfb (the large store is made once in the build folder and kept).
if(VELMORA_GUI)
  add_executable(bench_store bench_store.cpp)
  target_compile_options(bench_store PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(bench_store PRIVATE velmora_ui benchmark::benchmark)
  target_precompile_headers(bench_store REUSE_FROM velmora_ui)
  set(VELMORA_BENCH_STORE_FOLDER ${CMAKE_BINARY_DIR}/bench-store)
  target_compile_definitions(bench_store PRIVATE BENCH_STORE_FOLDER="${VELMORA_BENCH_STORE_FOLDER}")
  find_program(XVFB_RUN xvfb-run)
  if(XVFB_RUN AND TARGET bench_startup)
    add_custom_target(run_bench_store
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:bench_store>
      COMMAND $<TARGET_FILE:bench_store> --write-large ${VELMORA_BENCH_STORE_FOLDER}/large
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:bench_startup> 7
              --store ${VELMORA_BENCH_STORE_FOLDER}/large/velmora.db
      DEPENDS bench_store bench_startup
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      USES_TERMINAL)
  endif()
endif()
