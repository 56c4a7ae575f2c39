# `cmake --install` puts the program, its icon set and its desktop entry in
# their XDG places under the chosen prefix: bin/, share/icons/hicolor/<size>/apps/
# (named after the application id) and share/applications/; and in
# share/doc/corvane-zozi/ the licences of the npm packages the page bundles
# and the source and licence of its securities catalog.
include(GNUInstallDirs)
set(corvane_app_id com.corvane.zozi)
set(corvane_resources ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS corvane-zozi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(size 16 24 32 48 64 128)
  install(FILES ${corvane_resources}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${corvane_app_id}.png)
endforeach()
install(FILES ${corvane_resources}/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${corvane_app_id}.png)
install(FILES ${corvane_resources}/corvane-zozi.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CORVANE_FRONTEND_LICENCES} ${PROJECT_SOURCE_DIR}/frontend/src/market/securities_catalog.SOURCES.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane-zozi)
