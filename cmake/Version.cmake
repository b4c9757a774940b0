# The version of the packages, the Windows resource and the man page. The number itself is the
# project's VERSION; git adds the commit to a build that is not a clean checkout of a tag:
#   TROVIK_VERSION       0.1.0 | 0.1.0+g1a2b3c4 | 0.1.0+g1a2b3c4.dirty | 0.1.0+dirty
#   TROVIK_DEB_VERSION   0.1.0 | 0.1.0+git1a2b3c4 | 0.1.0+git1a2b3c4.dirty | 0.1.0+dirty
#   TROVIK_VERSION_IS_RELEASE  true for the plain number
#   TROVIK_SOURCE_DATE_EPOCH   the commit's time in seconds since 1970, for the packages' dates
# Outside a git checkout (a source archive, say) the plain number is used.

set(TROVIK_VERSION "${PROJECT_VERSION}")
set(TROVIK_DEB_VERSION "${PROJECT_VERSION}")
set(TROVIK_VERSION_IS_RELEASE TRUE)

find_package(Git QUIET)

function(_trovik_git out)
  execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN} WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(GIT_EXECUTABLE)
  _trovik_git(_trovik_describe describe --tags --dirty)
  set(_trovik_commit "")
  set(_trovik_dirty FALSE)
  if(_trovik_describe STREQUAL "")
    # No tag is reachable (or this is no checkout): the abbreviated commit alone.
    _trovik_git(_trovik_describe describe --always --dirty)
    if(_trovik_describe MATCHES "^([0-9a-f]+)(-dirty)?$")
      set(_trovik_commit "${CMAKE_MATCH_1}")
    endif()
  elseif(_trovik_describe MATCHES "-[0-9]+-g([0-9a-f]+)(-dirty)?$")
    set(_trovik_commit "${CMAKE_MATCH_1}")
  endif()
  if(_trovik_describe MATCHES "-dirty$")
    set(_trovik_dirty TRUE)
  endif()
  string(REGEX REPLACE "-dirty$" "" _trovik_tag "${_trovik_describe}")
  if(NOT _trovik_commit AND _trovik_tag AND NOT _trovik_tag MATCHES "^v?${PROJECT_VERSION}$")
    message(WARNING "The checkout is at tag '${_trovik_tag}', but the project's VERSION is "
                    "${PROJECT_VERSION}: the packages carry ${PROJECT_VERSION}.")
  endif()

  set(_trovik_parts "")
  set(_trovik_deb_parts "")
  if(_trovik_commit)
    list(APPEND _trovik_parts "g${_trovik_commit}")
    list(APPEND _trovik_deb_parts "git${_trovik_commit}")
  endif()
  if(_trovik_dirty)
    list(APPEND _trovik_parts dirty)
    list(APPEND _trovik_deb_parts dirty)
  endif()
  if(_trovik_parts)
    list(JOIN _trovik_parts "." _trovik_suffix)
    list(JOIN _trovik_deb_parts "." _trovik_deb_suffix)
    set(TROVIK_VERSION "${PROJECT_VERSION}+${_trovik_suffix}")
    set(TROVIK_DEB_VERSION "${PROJECT_VERSION}+${_trovik_deb_suffix}")
    set(TROVIK_VERSION_IS_RELEASE FALSE)
  endif()

  # Every commit, checkout or reset moves HEAD and appends to its log: configure again then, so
  # the version does not go stale. (Uncommitted edits are seen when the packaging script
  # configures.)
  foreach(_trovik_name IN ITEMS HEAD logs/HEAD)
    _trovik_git(_trovik_path rev-parse --path-format=absolute --git-path "${_trovik_name}")
    if(_trovik_path AND EXISTS "${_trovik_path}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_trovik_path}")
    endif()
  endforeach()
endif()

# The time every packaged file carries (SOURCE_DATE_EPOCH, as the reproducible-builds convention
# names it): the caller's value, else the commit's time, else now (outside git).
set(TROVIK_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT TROVIK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$" AND GIT_EXECUTABLE)
  _trovik_git(TROVIK_SOURCE_DATE_EPOCH log -1 --format=%ct)
endif()
if(NOT TROVIK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  string(TIMESTAMP TROVIK_SOURCE_DATE_EPOCH "%s" UTC)
endif()

message(STATUS "Trovik version ${TROVIK_VERSION}")
