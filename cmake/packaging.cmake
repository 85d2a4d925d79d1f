# packaging.cmake: what a release is made of, all from the one version in
# project(VERSION ...): the install rules, the manual page's footer, the version
# resource of bresk.exe, and the packages CPack makes from them:
#   - on Linux, bresk_VERSION_ARCH.deb (cpack -G DEB): the stripped program, the
#     gzipped manual page, bresk-pack and its page, the copyright file (machine-readable, from LICENSE)
#     and changelog.gz (made from CHANGELOG.md);
#   - on Windows (the MinGW-w64 cross-build), bresk-VERSION-win64.zip: one
#     folder bresk-VERSION-win64/ holding bresk.exe, bresk-pack.exe, README.md,
#     LICENSE and the manual pages as plain text (bresk.txt, bresk-pack.txt), so that unpacking it scatters
#     nothing;
#   - the source archive, bresk-VERSION.tar.gz (cpack --config CPackSourceConfig.cmake).
# With BRESK_WINDOWS_ZIP (the package preset), the target windows-zip makes the
# Windows zip from a Linux build tree, through a MinGW-w64 sub-build in windows/.
# Included from CMakeLists.txt after the bresk and bresk-pack targets are defined.
include(GNUInstallDirs)

set(BRESK_PACKAGE_CONTACT "the bresk developers <bresk-developers@example.org>" CACHE STRING
    "Maintainer of the packages, as \"name <address>\"; the address must not be local")
option(BRESK_WINDOWS_ZIP "Add the target windows-zip: bresk-VERSION-win64.zip from a MinGW-w64 sub-build" OFF)

set(BRESK_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${BRESK_PACKAGE_DIR})

# --- the manual page: its footer (.TH) names the version ---------------------
# Written out in the page itself, so that the page in the source tree reads
# right as it stands (man -l doc/bresk.1); configuring fails where it names
# another version than the project's.
# bresk-pack's page follows the same rule.
foreach(_bresk_page bresk bresk-pack)
  file(STRINGS ${PROJECT_SOURCE_DIR}/doc/${_bresk_page}.1 BRESK_MANUAL_TITLE REGEX "^\\.TH " LIMIT_COUNT 1)
  string(FIND "${BRESK_MANUAL_TITLE}" "\"bresk ${PROJECT_VERSION}\"" BRESK_MANUAL_VERSION_AT)
  if(BRESK_MANUAL_VERSION_AT EQUAL -1)
    message(FATAL_ERROR "doc/${_bresk_page}.1: its title line (${BRESK_MANUAL_TITLE}) does not name \"bresk ${PROJECT_VERSION}\", the project's version")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/doc/${_bresk_page}.1 ${CMAKE_BINARY_DIR}/${_bresk_page}.1 COPYONLY)
endforeach()

# --- the version resource of bresk.exe (its file properties) ------------------
if(WIN32)
  enable_language(RC)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/bresk.rc.in ${CMAKE_BINARY_DIR}/bresk.rc @ONLY)
  target_sources(bresk PRIVATE ${CMAKE_BINARY_DIR}/bresk.rc)
endif()

# --- what CPack makes, on every platform --------------------------------------
set(CPACK_PACKAGE_NAME bresk)
set(CPACK_PACKAGE_VENDOR "the bresk developers")
set(CPACK_PACKAGE_CONTACT "${BRESK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Unpacker for .bresk package archives of the game client")
set(CPACK_PACKAGE_DESCRIPTION
"bresk unpacks the .bresk package archives of the game client. It walks
the archive's chain of blocks, prints an exact report of every header it
reads, and writes every entry to a file of its own, inflating the entries
that are stored zlib-compressed. Damaged and hostile archives are read
safely: every count, size and position is checked against the file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

# The source archive: the source tree without version control and build folders.
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _bresk_source_regex "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME bresk-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES
    "^${_bresk_source_regex}/\\.git(/|$)"
    "^${_bresk_source_regex}/build[^/]*(/|$)"
    "/__pycache__/"
    "~$"
    "\\.swp$")
if(NOT CMAKE_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _bresk_binary_regex "${CMAKE_BINARY_DIR}")
  list(APPEND CPACK_SOURCE_IGNORE_FILES "^${_bresk_binary_regex}(/|$)")
endif()

if(WIN32)
  # --- the Windows zip: everything in one folder named after the release ------
  install(TARGETS bresk bresk-pack RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  # The manual pages as plain text, made on the build machine with groff.
  find_program(BRESK_GROFF groff)
  if(BRESK_GROFF)
    foreach(_bresk_page bresk bresk-pack)
      add_custom_command(OUTPUT ${BRESK_PACKAGE_DIR}/${_bresk_page}.txt
        COMMAND ${BRESK_GROFF} -man -Tascii -P-cbou -rHY=0 -rLL=78n -rLT=78n
                ${CMAKE_BINARY_DIR}/${_bresk_page}.1 > ${BRESK_PACKAGE_DIR}/${_bresk_page}.txt
        DEPENDS ${CMAKE_BINARY_DIR}/${_bresk_page}.1
        COMMENT "Manual page as plain text: package/${_bresk_page}.txt")
      install(FILES ${BRESK_PACKAGE_DIR}/${_bresk_page}.txt DESTINATION .)
    endforeach()
    add_custom_target(bresk_manual_text ALL
      DEPENDS ${BRESK_PACKAGE_DIR}/bresk.txt ${BRESK_PACKAGE_DIR}/bresk-pack.txt)
  else()
    message(WARNING "groff was not found (Debian package groff-base): the Windows zip will lack bresk.txt and bresk-pack.txt")
  endif()

  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME bresk-${PROJECT_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME bresk-${PROJECT_VERSION}-win32)
  endif()
  # The folder is the package's file name: bresk-VERSION-win64/.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # --- the Debian package (and cmake --install) -------------------------------
  install(TARGETS bresk bresk-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Debian wants the manual page and the changelog compressed with gzip -9n
  # (no name, no time stamp: the same bytes on every build).
  find_program(BRESK_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${BRESK_PACKAGE_DIR}/bresk.1.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/bresk.1 ${BRESK_PACKAGE_DIR}/bresk.1
    COMMAND ${BRESK_GZIP} -9nf ${BRESK_PACKAGE_DIR}/bresk.1
    DEPENDS ${CMAKE_BINARY_DIR}/bresk.1
    COMMENT "Compressing the manual page: package/bresk.1.gz"
    VERBATIM)
  # The Debian changelog, made from CHANGELOG.md; fails when its newest version
  # is not the project's.
  add_custom_command(OUTPUT ${BRESK_PACKAGE_DIR}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
            -DOUTPUT=${BRESK_PACKAGE_DIR}/changelog -DPACKAGE=${CPACK_PACKAGE_NAME}
            -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${BRESK_PACKAGE_CONTACT}
            -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
    COMMAND ${BRESK_GZIP} -9nf ${BRESK_PACKAGE_DIR}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
    COMMENT "Debian changelog from CHANGELOG.md: package/changelog.gz"
    VERBATIM)
  add_custom_command(OUTPUT ${BRESK_PACKAGE_DIR}/bresk-pack.1.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/bresk-pack.1 ${BRESK_PACKAGE_DIR}/bresk-pack.1
    COMMAND ${BRESK_GZIP} -9nf ${BRESK_PACKAGE_DIR}/bresk-pack.1
    DEPENDS ${CMAKE_BINARY_DIR}/bresk-pack.1
    COMMENT "Compressing the manual page: package/bresk-pack.1.gz"
    VERBATIM)
  add_custom_target(bresk_package_docs ALL
    DEPENDS ${BRESK_PACKAGE_DIR}/bresk.1.gz ${BRESK_PACKAGE_DIR}/bresk-pack.1.gz ${BRESK_PACKAGE_DIR}/changelog.gz)

  # The copyright file in Debian's machine-readable format, its licence text
  # taken from LICENSE.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE _bresk_license)
  if(NOT _bresk_license MATCHES "Copyright \\(c\\) ([^\n]+)\n+(Permission is hereby granted.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE is not the MIT license text with one \"Copyright (c) HOLDER\" line")
  endif()
  set(_bresk_holder "${CMAKE_MATCH_1}")
  string(REPLACE "\n\n" "\n.\n" _bresk_license_text "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " _bresk_license_text "${_bresk_license_text}")
  file(WRITE ${BRESK_PACKAGE_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${BRESK_PACKAGE_CONTACT}

Files: *
Copyright: ${_bresk_holder}
License: Expat
 ${_bresk_license_text}
")

  install(FILES ${BRESK_PACKAGE_DIR}/bresk.1.gz ${BRESK_PACKAGE_DIR}/bresk-pack.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${BRESK_PACKAGE_DIR}/copyright ${BRESK_PACKAGE_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Library dependencies (the C and C++ runtimes) come from dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Directories the package creates are root's, mode 0755 (whatever the umask).
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  # --- the Windows zip from this Linux build tree -----------------------------
  if(BRESK_WINDOWS_ZIP)
    # A sub-build of this source tree with the MinGW-w64 toolchain, without
    # tests; its own CPack (the WIN32 branch above) writes the zip next to the
    # Debian package. Built every time it is asked for: its own build knows
    # what is up to date.
    include(ExternalProject)
    ExternalProject_Add(windows-zip
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      PREFIX ${CMAKE_BINARY_DIR}/windows-zip
      BINARY_DIR ${CMAKE_BINARY_DIR}/windows
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
                 -DCMAKE_BUILD_TYPE=Release
                 -DBUILD_TESTING=OFF
                 -DBRESK_PACKAGE_CONTACT=${BRESK_PACKAGE_CONTACT}
      INSTALL_COMMAND ${CMAKE_CPACK_COMMAND} --config <BINARY_DIR>/CPackConfig.cmake
                      -B ${CMAKE_BINARY_DIR}
      BUILD_ALWAYS ON
      EXCLUDE_FROM_ALL ON
      USES_TERMINAL_CONFIGURE ON
      USES_TERMINAL_BUILD ON
      USES_TERMINAL_INSTALL ON)
  endif()
endif()

include(CPack)
