# Attachments: text files, PDFs and pictures read into what a query sends, the limits of a
# query, and reading off the main loop (also run under ThreadSanitizer). The PDFs are drawn by
# cairo's PDF surface.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-pdf)
velmora_test(NAME test_attach SOURCES test_attach.cpp LIBS PkgConfig::CAIRO)
