# Outside a git checkout, the build is dated noon UTC of the newest
# release in CHANGELOG.md: a leap day, and a release above an older one.
#   cmake -DSCRATCH=DIR -P source_date_epoch.cmake
cmake_minimum_required(VERSION 3.25)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../../cmake)
include(SourceDateEpoch)
unset(ENV{SOURCE_DATE_EPOCH})
file(REMOVE_RECURSE ${SCRATCH})
file(WRITE ${SCRATCH}/CHANGELOG.md
     "# Changes\n\n## 2.0.0 (2024-02-29)\n\n- later\n\n## 1.0.0 (1999-12-31)\n\n- first\n")
# Not a git checkout: no git above the scratch tree is asked.
set(ENV{GIT_CEILING_DIRECTORIES} ${SCRATCH}/..)
set(PROJECT_SOURCE_DIR ${SCRATCH})
ravelmark_source_date_epoch(epoch)
file(REMOVE_RECURSE ${SCRATCH})
if(NOT epoch STREQUAL 1709208000)
  message(FATAL_ERROR "2024-02-29 12:00 UTC is 1709208000, not ${epoch}")
endif()
message("dated ${epoch}")
