# What a user downloads: Trovik-<version>-win64.zip from the Windows build; a .deb and a .tar.gz
# from the Linux build. `cmake --install` lays out the files; scripts/package.sh strips them,
# keeps the debug symbols apart and packs them the same way on every build (packaging/pack.py).
include("${CMAKE_CURRENT_LIST_DIR}/Version.cmake")
include(GNUInstallDirs)

set(TROVIK_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(_trovik_gen "${CMAKE_BINARY_DIR}/packaging")
set(TROVIK_MAINTAINER "The Trovik developers <trovik-developers@example.org>"
    CACHE STRING "Who the packages name as their maintainer: a name and an address")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_trovik_arch x86_64)
  set(_trovik_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(_trovik_arch aarch64)
  set(_trovik_deb_arch arm64)
else()
  set(_trovik_arch "${CMAKE_SYSTEM_PROCESSOR}")
  set(_trovik_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

if(WIN32)
  # ---- The version resource and the manifest, compiled by windres into Trovik.exe ----
  set(TROVIK_RC_VERSION_COMMAS
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  if(TROVIK_VERSION_IS_RELEASE)
    set(TROVIK_RC_FILEFLAGS 0)
  else()
    set(TROVIK_RC_FILEFLAGS VS_FF_PRERELEASE)
  endif()
  set(TROVIK_MANIFEST "${TROVIK_PACKAGING_DIR}/windows/trovik.manifest")
  configure_file("${TROVIK_PACKAGING_DIR}/windows/trovik.rc.in" "${_trovik_gen}/trovik.rc" @ONLY)
  # windres reads the manifest itself; CMake does not scan .rc files for what they pull in.
  set_source_files_properties("${_trovik_gen}/trovik.rc" PROPERTIES OBJECT_DEPENDS "${TROVIK_MANIFEST}")

  # ---- Readmes and licence as Windows text files: README.txt is the guide for Windows users,
  # README.md beside it the whole manual ----
  foreach(_trovik_pair IN ITEMS "packaging/windows/README.txt|README.txt" "README.md|README.md"
                                "LICENSE|LICENSE.txt" "packaging/windows/copyright|COPYRIGHT.txt")
    string(REPLACE "|" ";" _trovik_pair "${_trovik_pair}")
    list(GET _trovik_pair 0 _trovik_in)
    list(GET _trovik_pair 1 _trovik_out)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${_trovik_in}")
    file(READ "${PROJECT_SOURCE_DIR}/${_trovik_in}" _trovik_text)
    string(REPLACE "\r\n" "\n" _trovik_text "${_trovik_text}")
    string(REPLACE "\n" "\r\n" _trovik_text "${_trovik_text}")
    # The text goes in as the value of one variable, so nothing in it is substituted.
    file(CONFIGURE OUTPUT "${_trovik_gen}/${_trovik_out}" CONTENT "@_trovik_text@" @ONLY)
  endforeach()

  install(TARGETS trovik RUNTIME DESTINATION . COMPONENT trovik)
  install(FILES "${_trovik_gen}/README.txt" "${_trovik_gen}/README.md" "${_trovik_gen}/LICENSE.txt"
                "${_trovik_gen}/COPYRIGHT.txt"
          DESTINATION . COMPONENT trovik)
  set(TROVIK_PACKAGE_FILE_STEM "Trovik-${TROVIK_VERSION}-win64")
else()
  # ---- The man page and the Debian changelog, dated by the commit, gzipped without a time stamp ----
  set(_trovik_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${TROVIK_SOURCE_DATE_EPOCH}")  # string(TIMESTAMP) then reads it
  string(TIMESTAMP TROVIK_MAN_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP TROVIK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_trovik_saved_epoch}")
  if(TROVIK_VERSION_IS_RELEASE)
    set(TROVIK_CHANGELOG_TEXT "Release ${PROJECT_VERSION}.")
  else()
    set(TROVIK_CHANGELOG_TEXT "Build of ${TROVIK_VERSION} between releases (not a release).")
  endif()
  # The page in the checkout reads as it stands (`man -l packaging/trovik.1`); the build's copy
  # gets the date and the version in its title line.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TROVIK_PACKAGING_DIR}/trovik.1")
  file(READ "${TROVIK_PACKAGING_DIR}/trovik.1" _trovik_man_text)
  string(REGEX REPLACE "\n\\.TH TROVIK 1 \"[^\"\n]*\" \"Trovik[^\"\n]*\""
         "\n.TH TROVIK 1 \"${TROVIK_MAN_DATE}\" \"Trovik ${TROVIK_VERSION}\"" _trovik_man_text "${_trovik_man_text}")
  file(CONFIGURE OUTPUT "${_trovik_gen}/trovik.1" CONTENT "@_trovik_man_text@" @ONLY)
  configure_file("${TROVIK_PACKAGING_DIR}/debian/changelog.in" "${_trovik_gen}/changelog" @ONLY)
  foreach(_trovik_doc IN ITEMS trovik.1 changelog)
    add_custom_command(OUTPUT "${_trovik_gen}/${_trovik_doc}.gz"
                       COMMAND gzip -9 -n -k -f ${_trovik_doc}
                       DEPENDS "${_trovik_gen}/${_trovik_doc}"
                       WORKING_DIRECTORY "${_trovik_gen}"
                       COMMENT "Compressing ${_trovik_doc}" VERBATIM)
  endforeach()
  add_custom_target(trovik_docs ALL DEPENDS "${_trovik_gen}/trovik.1.gz" "${_trovik_gen}/changelog.gz")

  # ---- What scripts/package.sh puts into the .deb beyond the installed files ----
  set(TROVIK_DEB_ARCH "${_trovik_deb_arch}")
  configure_file("${TROVIK_PACKAGING_DIR}/debian/control.in" "${_trovik_gen}/control" @ONLY)
  configure_file("${TROVIK_PACKAGING_DIR}/debian/dbgsym-control.in" "${_trovik_gen}/dbgsym-control" @ONLY)

  install(TARGETS trovik RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT trovik)
  install(FILES "${_trovik_gen}/trovik.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT trovik)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${TROVIK_PACKAGING_DIR}/debian/copyright"
                "${_trovik_gen}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/trovik" COMPONENT trovik)
  set(TROVIK_PACKAGE_FILE_STEM "trovik-${TROVIK_VERSION}-linux-${_trovik_arch}")
  set(TROVIK_DEB_FILE_NAME "trovik_${TROVIK_DEB_VERSION}_${_trovik_deb_arch}.deb")
  set(TROVIK_DBGSYM_FILE_NAME "trovik-dbgsym_${TROVIK_DEB_VERSION}_${_trovik_deb_arch}.ddeb")
endif()

# ---- The values scripts/package.sh packs with (packaging/pack.py reads them) ----
file(CONFIGURE OUTPUT "${_trovik_gen}/package.json" CONTENT [[{
  "system": "@CMAKE_SYSTEM_NAME@",
  "version": "@TROVIK_VERSION@",
  "deb_version": "@TROVIK_DEB_VERSION@",
  "source_date_epoch": @TROVIK_SOURCE_DATE_EPOCH@,
  "stem": "@TROVIK_PACKAGE_FILE_STEM@",
  "deb": "@TROVIK_DEB_FILE_NAME@",
  "dbgsym": "@TROVIK_DBGSYM_FILE_NAME@",
  "objcopy": "@CMAKE_OBJCOPY@",
  "strip": "@CMAKE_STRIP@"
}
]] @ONLY)
