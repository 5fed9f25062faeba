# Helpers shared by the component directories.

# Sanitizer builds (TERNIX_SANITIZE=thread|address) instrument the whole
# tree, the host library included, so every binary links the sanitizer's
# runtime; only the unit tests are run there. The host leaves malloc to the
# sanitizer in such builds. ternix_sanitize() is kept for the targets that
# name themselves; the flags are already global.
function(ternix_sanitize target)
endfunction()

# ternix_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# A GoogleTest binary registered with CTest (one CTest entry per test case).
function(ternix_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Run under qemu-user: what the kernel shows of a process from outside
    # (/proc/PID/status signal masks, the main thread's comm) is qemu's.
    target_compile_definitions(${name} PRIVATE TERNIX_UNDER_EMULATOR=1)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}")
endfunction()

# ternix_add_plugin(NAME SOURCES ... EXPORTS file.map)
# A plug-in shared library: links the host, binds its own symbols to itself
# (two plug-ins export the same callback names), exports only the version
# script's list.
function(ternix_add_plugin name)
  cmake_parse_arguments(P "" "EXPORTS" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ternix Threads::Threads)
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined
                      -Wl,--version-script=${P_EXPORTS})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${P_EXPORTS})
  ternix_add_version_note(${name})
endfunction()
