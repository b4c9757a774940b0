# What a user downloads: Trovik-<version>-win64.zip from the Windows build; a .deb and a .tar.gz
# from the Linux build. `cmake --install` lays out the same files; CPack packs them.
include("${CMAKE_CURRENT_LIST_DIR}/Version.cmake")
include(GNUInstallDirs)

set(TROVIK_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(_trovik_gen "${CMAKE_BINARY_DIR}/packaging")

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

  # ---- README and licence as Windows text files ----
  foreach(_trovik_pair IN ITEMS "README.md|README.txt" "LICENSE|LICENSE.txt")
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
  install(FILES "${_trovik_gen}/README.txt" "${_trovik_gen}/LICENSE.txt" DESTINATION . COMPONENT trovik)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME Trovik)
  set(CPACK_PACKAGE_FILE_NAME "Trovik-${TROVIK_VERSION}-win64")
else()
  # ---- The man page, with the version and date filled in, gzipped without a time stamp ----
  find_package(Git QUIET)
  set(TROVIK_MAN_DATE "")
  if(GIT_EXECUTABLE)
    # The commit's date, so that a rebuild of the same commit gives the same page.
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%cs
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE TROVIK_MAN_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT TROVIK_MAN_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
    string(TIMESTAMP TROVIK_MAN_DATE "%Y-%m-%d" UTC)
  endif()
  configure_file("${TROVIK_PACKAGING_DIR}/trovik.1" "${_trovik_gen}/trovik.1" @ONLY)
  add_custom_command(OUTPUT "${_trovik_gen}/trovik.1.gz"
                     COMMAND gzip -9 -n -k -f trovik.1
                     DEPENDS "${_trovik_gen}/trovik.1"
                     WORKING_DIRECTORY "${_trovik_gen}"
                     COMMENT "Compressing the man page" VERBATIM)
  add_custom_target(trovik_man ALL DEPENDS "${_trovik_gen}/trovik.1.gz")

  install(TARGETS trovik RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT trovik)
  install(FILES "${_trovik_gen}/trovik.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT trovik)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/trovik" COMPONENT trovik)

  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGE_NAME trovik)
  set(CPACK_PACKAGE_FILE_NAME "trovik-${TROVIK_VERSION}-linux-${_trovik_arch}")

  set(CPACK_DEBIAN_FILE_NAME "trovik_${TROVIK_DEB_VERSION}_${_trovik_deb_arch}.deb")
  set(CPACK_DEBIAN_PACKAGE_VERSION "${TROVIK_DEB_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_trovik_deb_arch}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Trovik developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The binary is static: no shared-library dependencies to compute or declare.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  # The synopsis line is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the extended description.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Trovik walks the complete directory tree of every local mount point in\n"
      "parallel (network mounts too with --network), matches the name of each file\n"
      "against a PCRE2 regular expression, logs each match the moment it is found,\n"
      "and ends with the number of files examined, the number of directory listings\n"
      "that failed, and the full list of matches.\n"
      "\n"
      "The program is a single statically linked executable.")
  string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
endif()

set(CPACK_PACKAGE_VERSION "${TROVIK_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Trovik developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find files by name across every drive of the machine")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Only Trovik's own files: a subproject's install rules never reach a package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};trovik;/")
include(CPack)
