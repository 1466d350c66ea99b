# Installing. `cmake --install` lays out a prefix the usual way: programs in bin/, skins in
# share/quillo/skin/, menu entries, AppStream metainfo, hicolor icons and manual pages under
# share/. build/bin/ keeps the portable layout. debian/ builds the Debian packages from this.
include(GNUInstallDirs)

install(TARGETS quillo QuilloSkinCreate addrpeek chatpeer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${QUILLO_RUNTIME_DIR}/skin DESTINATION ${CMAKE_INSTALL_DATADIR}/quillo)

# The menu entries and their metainfo share one reverse-DNS id each.
set(app_ids org.quillo.quillo org.quillo.quilloskincreate)
foreach(id ${app_ids})
  install(FILES packaging/${id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(packaging/${id}.metainfo.xml.in packaging/${id}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${id}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endforeach()

# The menu icons, drawn by the same code as the window icons.
set(icon_dir ${CMAKE_BINARY_DIR}/icons/hicolor)
add_custom_command(
  OUTPUT ${icon_dir}/256x256/apps/quillo.png
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:skingen> --icons
          ${icon_dir}
  DEPENDS skingen
  COMMENT "Drawing the menu icons"
  VERBATIM)
add_custom_target(menu_icons ALL DEPENDS ${icon_dir}/256x256/apps/quillo.png)
install(DIRECTORY ${icon_dir} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Manual pages, with the version and date of debian/changelog.
foreach(page quillo QuilloSkinCreate addrpeek chatpeer)
  configure_file(packaging/man/${page}.1.in packaging/man/${page}.1 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/man/${page}.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
