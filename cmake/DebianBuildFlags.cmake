# Debian's hardening flags, as dpkg-buildflags gives them with
# hardening=+all, so that they follow the distribution as it evolves: the
# compiler and preprocessor flags for every target, the linker's for every
# link. What dpkg-buildflags also brings and the build type decides here,
# -g and -O2, is left out. Its -ffile-prefix-map names the directory it ran
# in: it runs in the source tree, so the compiled code names its sources
# relative to it wherever the tree is.
#
# Returns FALSE in ${found} where there is no dpkg-buildflags.
function(ravelmark_debian_build_flags found)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    set(${found} FALSE PARENT_SCOPE)
    return()
  endif()
  set(environment DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  # A cross build's flags are the target architecture's own (arm64 adds
  # branch protection where the distribution does).
  if(RAVELMARK_DEB_ARCHITECTURE)
    list(APPEND environment DEB_HOST_ARCH=${RAVELMARK_DEB_ARCHITECTURE})
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env ${environment}
              ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9sgz]?)$")
    set(debian_${kind} ${flags})
  endforeach()
  add_compile_options(${debian_CPPFLAGS} ${debian_CXXFLAGS})
  add_link_options(${debian_LDFLAGS})
  list(JOIN debian_CPPFLAGS " " cppflags)
  list(JOIN debian_CXXFLAGS " " cxxflags)
  list(JOIN debian_LDFLAGS " " ldflags)
  message(STATUS "Debian's build flags: ${cppflags} ${cxxflags}; link: ${ldflags}")
  set(${found} TRUE PARENT_SCOPE)
endfunction()
