# The Debian package, made with CPack (scripts/package.sh): hoistr and hoistr-server,
# their manual pages (compressed at install time, as Debian wants them), the README,
# the copyright notice and the changelog.
if(WIN32)
  return()
endif()

set(HOISTR_DEB_VERSION "${PROJECT_VERSION}")
if(HOISTR_PRERELEASE)
  # "~" sorts a pre-release before its release in Debian's version order.
  set(HOISTR_DEB_VERSION "${PROJECT_VERSION}~${HOISTR_PRERELEASE}")
endif()

# Debian's policy: manual pages and the changelog gzipped (best, no time stamp), and
# the copyright file in the package's doc folder.
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  set(generated ${CMAKE_BINARY_DIR}/package)
  foreach(page hoistr.1 hoistr-server.1)
    add_custom_command(OUTPUT ${generated}/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
      COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${generated}/${page}.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page})
  endforeach()
  add_custom_command(OUTPUT ${generated}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${generated}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
  add_custom_target(package_files ALL DEPENDS
    ${generated}/hoistr.1.gz ${generated}/hoistr-server.1.gz ${generated}/changelog.gz)
  install(FILES ${generated}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${generated}/hoistr.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT deb EXCLUDE_FROM_ALL)
  if(HOISTR_BUILD_SERVER)
    install(FILES ${generated}/hoistr-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT deb EXCLUDE_FROM_ALL)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hoistr)
set(CPACK_PACKAGE_VERSION "${HOISTR_DEB_VERSION}")
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_CONTACT "hoistr developers <hoistr@norvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload one large file to an HTTP upload service")
# The extended description under the summary line; CPack indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "hoistr checks that the upload exists, computes the file's SHA-256,
sends the file in 50 MiB parts through a bounded pool of parallel workers
with a live progress bar per part, resumes a failed run from a record of
what went up, and asks the service to assemble the file, printing its
download URL and token.

hoistr-server is a reference upload service, for one machine.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
# The libraries' packages, found by dpkg-shlibdeps from what the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The package holds the programs, the README and what the deb component adds; the
# uncompressed manual pages of a plain install stay out of it.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};hoistr;Unspecified;/;${CMAKE_BINARY_DIR};hoistr;deb;/")
set(CPACK_PACKAGE_FILE_NAME "hoistr_${HOISTR_DEB_VERSION}_amd64")
include(CPack)
