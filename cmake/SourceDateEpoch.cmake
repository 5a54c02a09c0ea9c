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
  if(NOT release MATCHES "\\(([0-9]+)-([0-9]+)-([0-9]+)\\)$")
    message(FATAL_ERROR "no release date in CHANGELOG.md to date the build by")
  endif()
  # Days since 1970-01-01 of a proleptic Gregorian date (the civil-from-
  # days inverse), since CMake has no date arithmetic of its own.
  set(y ${CMAKE_MATCH_1})
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR mp "(${m} + 9) % 12")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR epoch "${days} * 86400 + 12 * 3600")
  set(${result} ${epoch} PARENT_SCOPE)
endfunction()
