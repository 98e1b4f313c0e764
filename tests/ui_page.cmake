# The agent page: widget builder and query submission with real widgets under Xvfb, against
# the real completion worker and the scripted fake service.
velmora_test(NAME test_ui_page SOURCES test_ui_page.cpp GUI LIBS velmora_fake_service TIMEOUT 300)

# The whole road of a query through the real program, against the fake service run as a
# program of its own.
if(VELMORA_GUI)
  add_executable(velmora_fake_service_main fake_service_main.cpp)
  target_compile_options(velmora_fake_service_main PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_fake_service_main PRIVATE velmora_fake_service)

  # It finds the tiles and suggestions through AT-SPI: the program exports its accessibility
  # tree over a session bus of the test's own, where the accessibility bus starts on demand.
  find_program(DBUS_RUN_SESSION dbus-run-session REQUIRED)
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
  velmora_test(NAME test_ui_page_e2e SOURCES test_ui_page_e2e.cpp GUI
    LIBS GTest::gtest_main PkgConfig::ATSPI PkgConfig::CAIRO TIMEOUT 300
    WRAPPER sh ${CMAKE_CURRENT_SOURCE_DIR}/support/private_session.sh
    # Each start of the program in a session of its own: one accessibility bus per program.
    EACH AQueryTravelsTheWholeRoadAndASuggestionAsksTheNext
         EscapeStopsAReplyAndTheNextQueryCarriesTheTextSoFar
         TheStopButtonStopsAReplyAndTheNextQueryCarriesTheTextSoFar
         ClosingTheWindowWhileAReplyStreamsEndsTheProgramAtOnce
         EveryActionOfTheListingAndThePageWorksFromTheKeyboard
         AScreenReaderFindsEveryControlNamedAndHearsTheStatus

         AConversationComesBackAfterARestartAndTheNextQueryCarriesIt
         RegeneratedAndEditedVersionsAreKeptSteppedThroughAndComeBack
         FilesAttachedByChooserAndClipboardGoWithTheQueryAndComeBackAfterARestart
         AToolServerStartsOnlyOnceAllowedAndNoneIsLeftAfterQuitting
         KillingTheProgramWhileAReplyStreamsKeepsEveryReplyThatHadEnded
         EveryThemeVariantShowsReadableText
         ThePortalSwitchesLightAndDarkWhileTheProgramRuns)
  add_dependencies(test_ui_page_e2e velmora velmora_fake_service_main mcp_test_server)
  # Runs of the whole program take turns: each starts its own buses and X server.
  get_property(e2eRuns DIRECTORY PROPERTY TESTS)
  list(FILTER e2eRuns INCLUDE REGEX "^test_ui_page_e2e")
  set_tests_properties(${e2eRuns} PROPERTIES RESOURCE_LOCK accessibility_bus)
  target_compile_definitions(test_ui_page_e2e PRIVATE
    VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
    VELMORA_FAKE_SERVICE="$<TARGET_FILE:velmora_fake_service_main>"
    MCP_TEST_SERVER="$<TARGET_FILE:mcp_test_server>")
endif()
# Conversations kept in the store: what the page writes and restores, "New conversation", the
# "History" list, a store that refuses writes, with the real shell under Xvfb.
velmora_test(NAME test_ui_conversations SOURCES test_ui_conversations.cpp GUI LIBS velmora_fake_service TIMEOUT 300)
# An agent's tool servers on its page: the question before a server starts, the call's row,
# a failed call and Escape, with the real shell, the project's test server and the worker.
velmora_test(NAME test_ui_tools SOURCES test_ui_tools.cpp GUI LIBS velmora_fake_service TIMEOUT 300)
if(TARGET test_ui_tools)
  add_dependencies(test_ui_tools mcp_test_server)
  target_compile_definitions(test_ui_tools PRIVATE MCP_TEST_SERVER="$<TARGET_FILE:mcp_test_server>")
endif()
