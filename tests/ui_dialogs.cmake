# Settings dialog, inspect window, tray icon and window placement, with real widgets under Xvfb.
velmora_test(NAME test_settings_dialog SOURCES test_settings_dialog.cpp GUI LIBS velmora_fake_service)
velmora_test(NAME test_inspect SOURCES test_inspect.cpp GUI)
velmora_test(NAME test_move_window SOURCES test_move_window.cpp GUI)
# The tray in trayer (an XEmbed tray host), in this process and in the whole program.
velmora_test(NAME test_tray SOURCES test_tray.cpp GUI TIMEOUT 300)
if(TARGET test_tray)
  add_dependencies(test_tray velmora)
  target_compile_definitions(test_tray PRIVATE VELMORA_BINARY="$<TARGET_FILE:velmora>")
endif()
# The same tray tests with a session bus but no StatusNotifier host: AppIndicator then takes
# its XEmbed fallback by its other road (without a bus it takes it at once). The bus is a
# private one in a temporary home, so that the program's look at the keyring never reaches the
# user's keyring.
find_program(DBUS_RUN_SESSION dbus-run-session)
if(TARGET test_tray AND DBUS_RUN_SESSION)
  add_test(NAME test_tray_session_bus
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/keyring_session.sh --bus-only
            ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:test_tray> --gtest_filter=TrayTest.*:TrayLayerTest.*
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(test_tray_session_bus PROPERTIES LABELS "gui" TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
