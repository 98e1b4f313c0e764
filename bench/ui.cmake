# The chat list refresh while a reply streams in. Needs an X server: `ninja run_bench_ui`
# runs it under Xvfb.
if(VELMORA_GUI)
  add_executable(bench_ui_chat_list bench_ui_chat_list.cpp)
  target_compile_options(bench_ui_chat_list PRIVATE ${VELMORA_WARNINGS})
  # The fake chat-completions service (bench/completion.cmake) serves the whole-road part.
  target_link_libraries(bench_ui_chat_list PRIVATE velmora_ui velmora_fake_service
    benchmark::benchmark)
  target_precompile_headers(bench_ui_chat_list REUSE_FROM velmora_ui)
  find_program(XVFB_RUN xvfb-run)
  if(XVFB_RUN)
    add_custom_target(run_bench_ui
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:bench_ui_chat_list>
      DEPENDS bench_ui_chat_list
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      USES_TERMINAL)
  endif()
endif()

# The longest main-loop stall while the settings dialog opens and takes in a list of 10,000 and
# of 480,000 models from the fake service, with no window before it and after one.
# `ninja run_bench_ui_models` runs it under Xvfb.
if(VELMORA_GUI)
  add_executable(bench_ui_model_list bench_ui_model_list.cpp)
  target_compile_options(bench_ui_model_list PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(bench_ui_model_list PRIVATE velmora_ui velmora_fake_service)
  target_precompile_headers(bench_ui_model_list REUSE_FROM velmora_ui)
  if(XVFB_RUN)
    add_custom_target(run_bench_ui_models
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:bench_ui_model_list>
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:bench_ui_model_list>
              --after-window
      DEPENDS bench_ui_model_list
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      USES_TERMINAL)
  endif()
endif()

# 1,000 exchanges through an agent's page and the real worker against the fake service: the
# resident memory after 100 and 1,000. `ninja run_bench_ui_session` runs it under Xvfb.
if(VELMORA_GUI)
  add_executable(bench_ui_session bench_ui_session.cpp)
  target_compile_options(bench_ui_session PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(bench_ui_session PRIVATE velmora_ui velmora_fake_service)
  target_precompile_headers(bench_ui_session REUSE_FROM velmora_ui)
  if(XVFB_RUN)
    add_custom_target(run_bench_ui_session
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:bench_ui_session>
      DEPENDS bench_ui_session
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      USES_TERMINAL)
  endif()
endif()
