# The installed program as a desktop sees it, and its Debian package (tests/install_check.sh).
if(VELMORA_GUI)
  add_test(NAME install_check
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install_check.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_SOURCE_DIR} ${CMAKE_INSTALL_PREFIX} ${VELMORA_APP_ID})
  set_tests_properties(install_check PROPERTIES LABELS "install;nosan" TIMEOUT 300)
endif()
