# Completion service tests, and the scripted fake chat-completions service that other
# subsystems' tests link too.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)

if(NOT TARGET velmora_fake_service)
  add_library(velmora_fake_service STATIC ${VELMORA_TEST_SUPPORT}/fake_service.cpp)
  target_include_directories(velmora_fake_service PUBLIC ${VELMORA_TEST_SUPPORT})
  target_compile_options(velmora_fake_service PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_fake_service PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
endif()

# The streaming client against the fake service.
velmora_test(NAME test_completion_client SOURCES test_completion_client.cpp LIBS velmora_fake_service TIMEOUT 120)
# Prompt building and the event-stream reader.
velmora_test(NAME test_completion_units SOURCES test_completion_messages.cpp test_completion_events.cpp test_chat_versions.cpp LIBS velmora_fake_service)
# The queue and the worker (also run under ThreadSanitizer).
velmora_test(NAME test_completion_worker SOURCES test_completion_worker.cpp LIBS velmora_fake_service TIMEOUT 120)
# Tool use: calls streamed in fragments, rounds of a query, stopping a call, hostile streams
# (also run under ThreadSanitizer).
velmora_test(NAME test_completion_tools SOURCES test_completion_tools.cpp LIBS velmora_fake_service TIMEOUT 120)
# Listing the service's models (also run under ThreadSanitizer).
velmora_test(NAME test_completion_models SOURCES test_completion_models.cpp LIBS velmora_fake_service)
