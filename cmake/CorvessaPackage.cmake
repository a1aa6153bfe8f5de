# Desktop integration and the Debian package (cpack -G DEB).
# The agent, its browse helper and the server go to bin/; language.txt and
# the default INI to the common product folder under share/, which the
# agent searches along $XDG_DATA_DIRS.
set(CORVESSA_PACKAGE_NAME corvessa-printer-monitor)
set(CORVESSA_PACKAGE_MAINTAINER "Tarvalume <support@tarvalume.example>"
    CACHE STRING "Maintainer of the Debian package (Name <address>)")
set(CORVESSA_DEB_RELEASE 1)
set(CORVESSA_DEB_VERSION ${PROJECT_VERSION}-${CORVESSA_DEB_RELEASE})
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${CORVESSA_PACKAGE_NAME})

install(FILES data/language.txt data/CorvessaPrinterMonitor.ini
        DESTINATION "${CMAKE_INSTALL_DATADIR}/Tarvalume/Tarvalume Corvessa")
install(FILES data/linux/corvessa-printer-monitor.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 16 22 24 32 48 64 128 256)
  install(FILES data/icons/corvessa-printer-monitor-${_size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
          RENAME corvessa-printer-monitor.png)
endforeach()
install(FILES data/icons/corvessa-printer-monitor.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Manual pages and the package changelog, compressed without a time stamp
# so the same sources give the same package.
find_program(CORVESSA_GZIP gzip REQUIRED)
configure_file(data/debian/changelog.Debian.in ${PROJECT_BINARY_DIR}/package/changelog.Debian @ONLY)
# The pages carry the version of project(VERSION).
set(_pages)
foreach(_page corvessaserver CorvessaPrinterMonitor corvessa-netview)
  configure_file(data/man/${_page}.1.in ${PROJECT_BINARY_DIR}/package/man/${_page}.1 @ONLY)
  list(APPEND _pages ${PROJECT_BINARY_DIR}/package/man/${_page}.1)
endforeach()
set(_compressed)
foreach(_source ${_pages} ${PROJECT_BINARY_DIR}/package/changelog.Debian)
  get_filename_component(_name ${_source} NAME)
  set(_output ${PROJECT_BINARY_DIR}/package/${_name}.gz)
  add_custom_command(OUTPUT ${_output}
    COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" sh ${CORVESSA_GZIP} ${_source} ${_output}
    DEPENDS ${_source} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
  list(APPEND _compressed ${_output})
endforeach()
add_custom_target(corvessa_compressed_docs ALL DEPENDS ${_compressed})
install(FILES ${PROJECT_BINARY_DIR}/package/corvessaserver.1.gz ${PROJECT_BINARY_DIR}/package/CorvessaPrinterMonitor.1.gz
        ${PROJECT_BINARY_DIR}/package/corvessa-netview.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES data/debian/copyright ${PROJECT_BINARY_DIR}/package/changelog.Debian.gz DESTINATION ${_docdir})
install(FILES data/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${CORVESSA_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CORVESSA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarvalume)
set(CPACK_PACKAGE_CONTACT "${CORVESSA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CORVESSA_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVESSA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The server's service: postinst makes its system user (adduser where
# systemd-sysusers is missing), prerm stops it, postrm purges its state;
# /etc/default/corvessaserver is the administrator's to edit.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/data/debian/postinst ${PROJECT_SOURCE_DIR}/data/debian/prerm
    ${PROJECT_SOURCE_DIR}/data/debian/postrm ${PROJECT_SOURCE_DIR}/data/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Ghostscript counts the pages of PostScript documents on raw queues whose
# page comments cannot be trusted. The fonts let the server's PDF statements
# show every person's name: without one for a script its letters are boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "ghostscript, fonts-dejavu-core, fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cups, smbclient, samba-common-bin, avahi-utils")
# CPack indents the long text and marks its empty line as a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "print job monitor that reports every job to a server
Corvessa Printer Monitor is a per-user tray agent for print administrators.
It watches every printer of the CUPS scheduler, keeps a live list of the
print jobs it has seen, asks a central server which user works on the
computer that submitted each job, and reports every completed job (user,
pages, printer, colour, computer, document, start time) to that server
over TCP port 9393. Reports the server cannot take wait on disk.

The package also holds corvessaserver, the reference server that stores
the reports in an SQLite database, and corvessa-netview, the helper the
agent uses to find a server on the local network.")
include(CPack)
