# Installing and the Debian packages. `cmake --install` lays out a prefix the usual way:
# programs in bin/, skins in share/quillo/skin/, menu entries and hicolor icons under share/.
# build/bin/ keeps the portable layout. `cpack -G DEB` (in the build folder) makes two
# packages: quillo (the three programs) and quillo-chatpeer (the terminal chat party).
include(GNUInstallDirs)

install(TARGETS quillo QuilloSkinCreate addrpeek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT quillo)
install(DIRECTORY ${QUILLO_RUNTIME_DIR}/skin DESTINATION ${CMAKE_INSTALL_DATADIR}/quillo
        COMPONENT quillo)
install(FILES packaging/quillo.desktop packaging/quilloskincreate.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT quillo)
install(FILES packaging/quillo.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quillo COMPONENT quillo)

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
install(DIRECTORY ${icon_dir} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT quillo)

install(TARGETS chatpeer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT chatpeer)

# Debian wants its copyright file and a compressed changelog in each package's doc folder.
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9n INPUT_FILE ${PROJECT_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${changelog_gz})
# Manual pages, compressed as Debian keeps them.
foreach(page quillo QuilloSkinCreate addrpeek chatpeer)
  execute_process(COMMAND gzip -9n INPUT_FILE ${PROJECT_SOURCE_DIR}/packaging/man/${page}.1
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
  set(component quillo)
  if(page STREQUAL "chatpeer")
    set(component chatpeer)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog
             packaging/man/quillo.1 packaging/man/QuilloSkinCreate.1 packaging/man/addrpeek.1
             packaging/man/chatpeer.1)

foreach(pkg quillo chatpeer)
  set(doc_name ${pkg})
  if(pkg STREQUAL "chatpeer")
    set(doc_name quillo-chatpeer)
    install(FILES packaging/chatpeer.README DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${doc_name}
            RENAME README COMPONENT ${pkg})
  endif()
  install(FILES packaging/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${doc_name} COMPONENT ${pkg})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillo)
set(CPACK_PACKAGE_VENDOR "the quillo developers")
set(CPACK_PACKAGE_CONTACT "quillo developers <quillo@users.noreply.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL quillo chatpeer)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_QUILLO_PACKAGE_NAME quillo)
set(CPACK_DEBIAN_QUILLO_DESCRIPTION
    "skinned peer-to-peer chat for the local network
quillo is a small chat: type a nickname, create a chat place or join one
found on the local network, and every line goes to every player in your
colour. Its window takes its look, frame and outline from a skin.

The package also holds QuilloSkinCreate, the skin editor with a live
preview, and addrpeek, which shows the address of the active dial-up link.")
# Qt's X platform plugin, the windows' font and Qt's own Japanese texts are loaded at run
# time, so no library dependency names them.
set(CPACK_DEBIAN_QUILLO_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-ipafont-gothic, qt6-translations-l10n")
set(CPACK_DEBIAN_CHATPEER_PACKAGE_NAME quillo-chatpeer)
set(CPACK_DEBIAN_CHATPEER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CHATPEER_DESCRIPTION
    "terminal chat party for quillo chat places
chatpeer takes part in a quillo chat place without a window: it reads
lines to send from standard input and prints what quillo would show.
It speaks exactly as quillo does, so it serves as a bot, in tests, and to
check that a chat place can be reached.")
include(CPack)
