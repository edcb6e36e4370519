# OSTREL_VERSION and OSTREL_DEB_REVISION from the top-level VERSION file, the
# one place the version is written. The build is configured again whenever
# the file changes, so the binaries, man pages and package never disagree.
set(OSTREL_VERSION_FILE ${CMAKE_SOURCE_DIR}/VERSION)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OSTREL_VERSION_FILE})
file(STRINGS ${OSTREL_VERSION_FILE} OSTREL_VERSION_LINE REGEX "^version=")
file(STRINGS ${OSTREL_VERSION_FILE} OSTREL_REVISION_LINE REGEX "^revision=")
string(REGEX MATCH "^version=([0-9]+\\.[0-9]+\\.[0-9]+)$" _ "${OSTREL_VERSION_LINE}")
set(OSTREL_VERSION "${CMAKE_MATCH_1}")
string(REGEX MATCH "^revision=([0-9]+)$" _ "${OSTREL_REVISION_LINE}")
set(OSTREL_DEB_REVISION "${CMAKE_MATCH_1}")
if(NOT OSTREL_VERSION OR NOT OSTREL_DEB_REVISION)
  message(FATAL_ERROR "VERSION needs one line version=X.Y.Z and one line revision=N")
endif()
