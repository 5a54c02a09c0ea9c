# The time that the artifacts' time stamps say, so that two builds of one
# tree give the same bytes: SOURCE_DATE_EPOCH where the builder set it,
# else the last commit's time, else (outside a git checkout, as in a
# source archive) noon UTC of the newest release's date in CHANGELOG.md.
function(ravelmark_source_date_epoch result)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${result} $ENV{SOURCE_DATE_EPOCH} PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR}
                            log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND epoch MATCHES "^[0-9]+$")
      set(${result} ${epoch} PARENT_SCOPE)
      return()
    endif()
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md release
       REGEX "^## [^ ]+ \\([0-9]+-[0-9]+-[0-9]+\\)$" LIMIT_COUNT 1)
  if(NOT release MATCHES "\\(([0-9]+-[0-9]+-[0-9]+)\\)$")
    message(FATAL_ERROR "no release date in CHANGELOG.md to date the build by")
  endif()
  set(day ${CMAKE_MATCH_1})
  execute_process(COMMAND date -u -d "${day} 12:00" +%s
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "cannot date the build by CHANGELOG.md's "
                        "release date ${day}")
  endif()
  set(${result} ${epoch} PARENT_SCOPE)
endfunction()
