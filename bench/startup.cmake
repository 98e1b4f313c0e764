# Start-up of the program against a bare gtkmm window: time to the mapped window, to the
# drawn tiles, and peak memory. Needs an X server: `ninja run_bench_startup` runs it under Xvfb.
if(VELMORA_GUI)
  add_executable(bare_window bare_window.cpp)
  target_compile_options(bare_window PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(bare_window PRIVATE PkgConfig::GTKMM)

  add_executable(bench_startup bench_startup.cpp)
  target_compile_options(bench_startup PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(bench_startup PRIVATE PkgConfig::X11)
  add_dependencies(bench_startup velmora bare_window)
  target_compile_definitions(bench_startup PRIVATE
    VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
    BARE_WINDOW_PROGRAM="$<TARGET_FILE:bare_window>")
  find_program(XVFB_RUN xvfb-run)
  if(XVFB_RUN)
    add_custom_target(run_bench_startup
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:bench_startup>
      DEPENDS bench_startup
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      USES_TERMINAL)
  endif()
endif()
