# Tool servers (the Model Context Protocol): the client against the project's own test server
# over standard I/O and HTTP, misbehaving servers, stopping, the names and results for the
# model, and the consent key.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
add_executable(mcp_test_server ${VELMORA_TEST_SUPPORT}/mcp_test_server.cpp)
target_compile_options(mcp_test_server PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(mcp_test_server PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
  Threads::Threads)

velmora_test(NAME test_mcp_client SOURCES test_mcp_client.cpp TIMEOUT 300)
add_dependencies(test_mcp_client mcp_test_server)
target_compile_definitions(test_mcp_client PRIVATE
  MCP_TEST_SERVER="$<TARGET_FILE:mcp_test_server>")
velmora_test(NAME test_mcp_units SOURCES test_mcp_units.cpp)

# An agent's servers on the road of a query: the test server, the worker, the scripted service.
velmora_test(NAME test_mcp_agent SOURCES test_mcp_agent.cpp LIBS velmora_fake_service TIMEOUT 300)
add_dependencies(test_mcp_agent mcp_test_server)
target_compile_definitions(test_mcp_agent PRIVATE MCP_TEST_SERVER="$<TARGET_FILE:mcp_test_server>")
