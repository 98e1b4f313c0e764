# Agent files as their writers meet them: syntax and type problems with their places, the red
# lines and the dimmed tiles, reloading the folder, and the guide's schema and examples.
velmora_test(NAME test_agent_files SOURCES test_agent_files.cpp)
velmora_test(NAME test_ui_agent_files SOURCES test_ui_agent_files.cpp GUI
  LIBS velmora_fake_service TIMEOUT 300)

# The schema (docs/agent.schema.json) against the program: every default agent and every agent
# fixture that is well-formed JSON is valid exactly when the program finds nothing wrong with
# it; and every JSON example of the guide and the README is valid for both (a part of a file is
# put into a whole one first). Debian's python3-jsonschema (scripts/install-deps).
find_program(VELMORA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VELMORA_PYTHON3 python3)
add_executable(agent_check_tool agent_check_tool.cpp)
target_compile_options(agent_check_tool PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(agent_check_tool PRIVATE velmora_engine)
add_test(NAME agent_schema
  COMMAND ${VELMORA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_agent_schema.py
    --schema ${CMAKE_SOURCE_DIR}/docs/agent.schema.json --checker $<TARGET_FILE:agent_check_tool>
    files ${CMAKE_SOURCE_DIR}/default_agents ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/agents)
add_test(NAME agent_guide_examples
  COMMAND ${VELMORA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_agent_schema.py
    --schema ${CMAKE_SOURCE_DIR}/docs/agent.schema.json --checker $<TARGET_FILE:agent_check_tool>
    examples ${CMAKE_SOURCE_DIR}/docs/agents.md ${CMAKE_SOURCE_DIR}/README.md)
set_tests_properties(agent_schema agent_guide_examples PROPERTIES LABELS "engine;docs" TIMEOUT 120)
