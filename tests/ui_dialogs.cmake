# Settings dialog, inspect window, tray icon and window placement, with real widgets under Xvfb.
velmora_test(NAME test_settings_dialog SOURCES test_settings_dialog.cpp GUI)
velmora_test(NAME test_inspect SOURCES test_inspect.cpp GUI)
velmora_test(NAME test_move_window SOURCES test_move_window.cpp GUI)
# The tray in trayer (an XEmbed tray host), in this process and in the whole program.
velmora_test(NAME test_tray SOURCES test_tray.cpp GUI TIMEOUT 300)
if(TARGET test_tray)
  add_dependencies(test_tray velmora)
  target_compile_definitions(test_tray PRIVATE VELMORA_BINARY="$<TARGET_FILE:velmora>")
endif()
