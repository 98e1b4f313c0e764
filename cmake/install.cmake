# What `cmake --install` puts in place (GNUInstallDirs) and how `cpack -G DEB` packs it.
# Included from the top-level CMakeLists.txt when the program is built.

set(VELMORA_DESKTOP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/resources/desktop)
set(VELMORA_ICON_SVG ${VELMORA_DESKTOP_DIR}/${VELMORA_APP_ID}.svg)
set(VELMORA_ICON_SIZES 16 32 48 64 128 256)

install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The data folder the program falls back to when nothing lies beside it (VELMORA_DATA_DIR).
install(DIRECTORY default_agents/ DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/default_agents)
install(FILES ui/ui.css ui/ui-dark.css ui/velmora-light.xml ui/velmora-dark.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/ui)
install(FILES resources/neuron.ico DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora)
install(FILES ${VELMORA_DESKTOP_DIR}/${VELMORA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VELMORA_DESKTOP_DIR}/${VELMORA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${VELMORA_ICON_SVG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The fixed-size icons are drawn from the SVG at build time.
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icon_pngs)
  foreach(size ${VELMORA_ICON_SIZES})
    set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/${VELMORA_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${VELMORA_ICON_SVG} -o ${png}
      DEPENDS ${VELMORA_ICON_SVG}
      VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(velmora_icons ALL DEPENDS ${icon_pngs})
else()
  message(WARNING "rsvg-convert (librsvg2-bin) not found: the installed icons lack the PNG sizes")
endif()

# ---- Debian package ----
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop assistant that hosts AI agents")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora is a native GTK desktop assistant that hosts AI agents, small JSON files with a
page of widgets, memory cells and rules, and streams the replies of any OpenAI-compatible
chat-completions service (OpenAI, llama.cpp, Ollama, vLLM, LM Studio).")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmora developers <velmora@users.noreply.github.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps derives Depends from the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not seen by it: xdotool, a program the tray menu runs to raise and move the window, and
# libcurl, opened when the first transfer is made (src/completion/curl_api.h); 7.85 is the
# first that limits a transfer to http and https (CURLOPT_PROTOCOLS_STR), which every transfer
# needs. The store's statements need SQLite 3.24 (upserts), more than the symbols it links
# would ask for. Attached WebP pictures are decoded by gdk-pixbuf's WebP plugin, which no
# symbol names.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "xdotool, libcurl4 (>= 7.85), libsqlite3-0 (>= 3.24), webp-pixbuf-loader")
# The program looks for its data under the prefix it was built for (VELMORA_DATA_DIR): the
# package must install there, so configure with -DCMAKE_INSTALL_PREFIX=/usr for a .deb.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
include(CPack)
