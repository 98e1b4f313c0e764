# The API key in the system keyring: a real gnome-keyring in a D-Bus session of the test's own
# (support/keyring_session.sh: a throwaway home, the keyring unlocked for the run), and the same
# program parts with no Secret Service at all. Every run carries the label "keyring", so that a
# run can leave them out (ctest -LE keyring) where gnome-keyring cannot be started.
set(VELMORA_KEYRING_SESSION sh ${CMAKE_CURRENT_SOURCE_DIR}/support/keyring_session.sh)
# Where nothing listens, and a runtime folder without a bus socket: no session bus.
set(VELMORA_NO_BUS_RUNTIME ${CMAKE_CURRENT_BINARY_DIR}/no-bus-runtime)
file(MAKE_DIRECTORY ${VELMORA_NO_BUS_RUNTIME})

# Each test in a fresh keyring session.
velmora_test(NAME test_api_key SOURCES test_api_key.cpp LIBS velmora_fake_service PkgConfig::LIBSECRET
  LABELS keyring
  WRAPPER ${VELMORA_KEYRING_SESSION}
  EACH EachAddressHasOneLabelledItemThatAStoreReplaces
       ALockedKeyringTheUserDoesNotUnlockIsToldApartFromNoKey
       AKeyInAnOlderSettingsFileMovesIntoTheKeyringBeforeTheFileLosesIt
       ALockedKeyringLeavesTheKeyInTheFileUntouched
       StartUpReadsTheKeyOfTheCurrentAddress
       TheKeyFromTheKeyringReachesTheServiceInTheAuthorizationHeader
       AKeyInTheFileWhileCheckingIsWrittenUntilTheKeyringHasIt)

# The keyring tests talk D-Bus through GLib: under ThreadSanitizer they read GLib's suppressions.
set(VELMORA_KEYRING_TEST_ENV
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp;TSAN_OPTIONS=halt_on_error=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan_glib.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# Runs a test executable's NoSecretService.* tests twice: with a bus address where nothing
# listens, and with no session bus at all.
function(velmora_no_secret_service_tests target labels)
  foreach(how dead_address no_bus)
    if(how STREQUAL dead_address)
      set(envcmd env DBUS_SESSION_BUS_ADDRESS=unix:path=${VELMORA_NO_BUS_RUNTIME}/nothing-listens)
    else()
      set(envcmd env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=${VELMORA_NO_BUS_RUNTIME})
    endif()
    set(cmd $<TARGET_FILE:${target}>)
    if("gui" IN_LIST labels)
      set(cmd ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" ${cmd})
    endif()
    add_test(NAME ${target}.without_keyring.${how}
      COMMAND ${envcmd} ${cmd} --gtest_filter=NoSecretService.*
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}.without_keyring.${how} PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "${VELMORA_KEYRING_TEST_ENV}")
  endforeach()
endfunction()
velmora_no_secret_service_tests(test_api_key "engine;keyring")

# The settings dialog with real widgets under Xvfb and the whole program, each test in a fresh
# keyring session.
velmora_test(NAME test_keyring_dialog SOURCES test_keyring_dialog.cpp GUI LIBS PkgConfig::LIBSECRET
  LABELS keyring
  WRAPPER ${VELMORA_KEYRING_SESSION}
  EACH AKeyTypedInTheDialogLandsInTheKeyringAndNotInTheFile
       ChangingTheAddressLooksUpThatAddressesKey
       AnOpenDialogFollowsStartUpsLookAtTheKeyring
       AKeyTheKeyringDoesNotTakeIsKeptInTheFile
       TheFilesKeyMovesIntoTheKeyringAndTheNextStartReadsItBack)
if(TARGET test_keyring_dialog)
  add_dependencies(test_keyring_dialog velmora)
  target_compile_definitions(test_keyring_dialog PRIVATE VELMORA_BINARY="$<TARGET_FILE:velmora>")
  velmora_no_secret_service_tests(test_keyring_dialog "gui;keyring")
endif()

# Every run above, in a keyring session or not, with GLib's ThreadSanitizer suppressions.
get_property(keyringRuns DIRECTORY PROPERTY TESTS)
list(FILTER keyringRuns INCLUDE REGEX "^test_(api_key|keyring_dialog)\\.")
set_tests_properties(${keyringRuns} PROPERTIES ENVIRONMENT "${VELMORA_KEYRING_TEST_ENV}")
