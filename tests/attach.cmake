# Attachments: text files, PDFs and pictures read into what a query sends, the limits of a
# query, and reading off the main loop (also run under ThreadSanitizer, with GLib's
# suppressions: the reader thread and the main loop both use GLib). The PDFs are drawn by
# cairo's PDF surface.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-pdf)
velmora_test(NAME test_attach SOURCES test_attach.cpp LIBS PkgConfig::CAIRO)
set_tests_properties(test_attach PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp;TSAN_OPTIONS=halt_on_error=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan_glib.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# Attachments on the agent page with the real shell under Xvfb: the Attach button's file
# chooser, drops and pastes, what the request carries, the bubble's thumbnails, the store, the
# history and the export, and hostile files.
velmora_test(NAME test_ui_attach SOURCES test_ui_attach.cpp GUI
  LIBS velmora_fake_service PkgConfig::CAIRO TIMEOUT 300)
