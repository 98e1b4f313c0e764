# Agent files as their writers meet them: syntax and type problems with their places, the red
# lines and the dimmed tiles, reloading the folder, and the guide's schema and examples.
velmora_test(NAME test_agent_files SOURCES test_agent_files.cpp)
velmora_test(NAME test_ui_agent_files SOURCES test_ui_agent_files.cpp GUI
  LIBS velmora_fake_service TIMEOUT 300)
