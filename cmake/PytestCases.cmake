# add_pytest_cases(DIRECTORY dir PREFIX prefix
#                  [COLLECT_OPTIONS option...] [OPTIONS option...]
#                  [RESULT variable])
#
# Registers each test function that pytest collects in DIRECTORY (a
# function, or a method of a test class, with all its parametrized rows) as
# a ctest test of its own, PREFIX.module.function, so that ctest shows which
# ran, which failed and which could not run here (exit status 77, skipped),
# and runs them side by side. COLLECT_OPTIONS go to pytest both when it
# lists the cases and when it runs one; OPTIONS only when it runs one.
# RESULT receives the tests' names. The names come from pytest's own node
# IDs, so any name pytest collects is registered; a node ID this cannot
# turn into a test fails the configuration, naming it. Without pytest, one
# test PREFIX reports itself skipped.
#
# A case that carries pytest's `serial` mark (on the function or on one of
# its rows) times something that a test beside it would slow: ctest runs
# it alone (RUN_SERIAL). pytest lists those once more, with -m serial, so
# that the mark alone decides.
#
# The caller defines add_unavailable_test(name reason) and
# PYTEST_CASES_TAG, which keeps the scratch trees of builds that run side by
# side apart.

function(add_pytest_cases)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIRECTORY;PREFIX;RESULT"
                        "COLLECT_OPTIONS;OPTIONS")
  if(NOT arg_DIRECTORY OR NOT arg_PREFIX)
    message(FATAL_ERROR "add_pytest_cases needs DIRECTORY and PREFIX")
  endif()
  # No bytecode and no cache in the source tree. The suite's directory is
  # pytest's root, whatever ini file above it pytest finds, so that its
  # node IDs, and so the tests' names, start at the suite's modules.
  set(pytest ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
             ${Python3_EXECUTABLE} -m pytest -p no:cacheprovider
             --rootdir=${arg_DIRECTORY})
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest"
                  RESULT_VARIABLE pytest_missing OUTPUT_QUIET ERROR_QUIET)
  if(pytest_missing)
    # The native build alone needs none of the suite's packages.
    add_unavailable_test(${arg_PREFIX} "python3-pytest is not installed")
    if(arg_RESULT)
      set(${arg_RESULT} ${arg_PREFIX} PARENT_SCOPE)
    endif()
    return()
  endif()
  _pytest_cases_listed(cases "${pytest}" "${arg_COLLECT_OPTIONS}" ${arg_DIRECTORY})
  _pytest_cases_listed(serial_cases "${pytest}" "${arg_COLLECT_OPTIONS};-m;serial"
                       ${arg_DIRECTORY})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${arg_DIRECTORY}/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})

  set(names)
  set(case_number 0)
  foreach(case IN LISTS cases)
    # sub/test_files.py::TestClass::test_name -> PREFIX.sub.files.TestClass.name
    # (REGEX MATCH alone: REGEX REPLACE matches "^" again after each
    # replacement.)
    string(FIND ${case} "::" end)
    string(SUBSTRING ${case} 0 ${end} path)
    math(EXPR end "${end} + 2")
    string(SUBSTRING ${case} ${end} -1 functions)
    string(REPLACE "/" ";" path ${path})
    set(parts)
    foreach(part IN LISTS path)
      # One test at a time: if() evaluates every one of its conditions.
      if(part MATCHES "^test_(.+)\\.py$")
        set(part ${CMAKE_MATCH_1})
      elseif(part MATCHES "^(.+)_test\\.py$")
        set(part ${CMAKE_MATCH_1})
      elseif(part MATCHES "^(.+)\\.py$")
        set(part ${CMAKE_MATCH_1})
      endif()
      list(APPEND parts ${part})
    endforeach()
    string(REPLACE "::" ";" functions ${functions})
    foreach(part IN LISTS functions)
      if(part MATCHES "^test_?(.+)$")
        set(part ${CMAKE_MATCH_1})
      endif()
      list(APPEND parts ${part})
    endforeach()
    string(JOIN "." name ${arg_PREFIX} ${parts})
    if(name IN_LIST names)
      message(FATAL_ERROR "cannot register the case ${case} of "
                          "${arg_DIRECTORY}: another case is named ${name}")
    endif()
    list(APPEND names ${name})
    # Each case's scratch tree is short and in /tmp, where Windows paths
    # stay far below their limit wherever the build is. The suite removes
    # it at the end.
    math(EXPR case_number "${case_number} + 1")
    add_test(NAME ${name}
             COMMAND ${pytest} -q -rs
                     --basetemp=/tmp/ravelmark-${PYTEST_CASES_TAG}-${arg_PREFIX}-${case_number}
                     ${case} ${arg_COLLECT_OPTIONS} ${arg_OPTIONS}
             WORKING_DIRECTORY ${arg_DIRECTORY})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    if(case IN_LIST serial_cases)
      set_tests_properties(${name} PROPERTIES RUN_SERIAL ON)
    endif()
  endforeach()
  if(arg_RESULT)
    set(${arg_RESULT} ${names} PARENT_SCOPE)
  endif()
endfunction()

# The test functions (module::[class::]function, without rows) that pytest
# collects in `directory` with `options`, into `variable`.
function(_pytest_cases_listed variable pytest options directory)
  execute_process(
    COMMAND ${pytest} --collect-only -q ${options} ${directory}
    WORKING_DIRECTORY ${directory}
    OUTPUT_VARIABLE items RESULT_VARIABLE listed ERROR_VARIABLE errors)
  # 5: nothing collected, which a suite whose every case is of the other
  # platform (or none of whose cases is serial) may be.
  if(NOT listed EQUAL 0 AND NOT listed EQUAL 5)
    message(FATAL_ERROR "cannot list the cases of ${directory}:\n"
                        "${items}${errors}")
  endif()
  # A node ID is the module's path, then the class and function names,
  # each after "::", then the row in brackets. pytest lists every row; the
  # rows of one function are one test. Names are anything but ":", "[" and
  # white space, so that every identifier Python accepts passes.
  set(name_part "[^][: \t]+")
  string(REPLACE "\n" ";" items "${items}")
  set(cases)
  foreach(item IN LISTS items)
    # What is not a node ID is pytest's own summary ("3 tests collected").
    if(NOT item MATCHES "::")
      continue()
    endif()
    if(NOT item MATCHES "^(${name_part}\\.py((::${name_part})+))(\\[.*\\])?$")
      message(FATAL_ERROR "cannot register the case ${item} of "
                          "${directory}: not a test function's node ID")
    endif()
    list(APPEND cases ${CMAKE_MATCH_1})
  endforeach()
  list(REMOVE_DUPLICATES cases)
  set(${variable} ${cases} PARENT_SCOPE)
endfunction()
