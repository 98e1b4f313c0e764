# Console, log, file helpers and the settings file.
velmora_test(NAME test_util SOURCES test_util.cpp)
velmora_test(NAME test_settings SOURCES test_settings.cpp)
# Moving the user's data folders whole: rename, copy across file systems, a cut-short copy.
velmora_test(NAME test_data_move SOURCES test_data_move.cpp)
# The shell of the user interface, with real widgets.
velmora_test(NAME test_window SOURCES test_window.cpp GUI)
# The whole program as a user runs it (needs the velmora binary and openbox).
velmora_test(NAME test_program SOURCES test_program.cpp GUI TIMEOUT 300
  LIBS GTest::gtest_main velmora_fake_service)
if(TARGET test_program)
  # A Secret Service that never answers, for closing the program while the keyring hangs.
  add_executable(silent_secret_service silent_secret_service.cpp)
  target_compile_options(silent_secret_service PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(silent_secret_service PRIVATE PkgConfig::GLIB)
  add_dependencies(test_program velmora silent_secret_service)
  target_compile_definitions(test_program PRIVATE VELMORA_BINARY="$<TARGET_FILE:velmora>"
    SILENT_SECRET_SERVICE="$<TARGET_FILE:silent_secret_service>"
    VELMORA_APP_ID="${VELMORA_APP_ID}")
  target_link_libraries(test_program PRIVATE velmora_engine)
endif()
