# `cmake --install BUILD --prefix P` and `cpack -G DEB`:
#   P/bin/ternix
#   P/lib/ternix/libternix.so, libcorvel.so, libfennick.so
#   P/lib/ternix/demo/corvel_leak_demo, uaf_demo, double_free_demo
#   P/include/ternix/host/*.h (and platform/export.h, which they include)
#   P/share/doc/ternix/*.md
# `ternix` finds its libraries relative to its own executable
# (../lib/ternix), so an installed tree can be moved; the libraries find
# each other through $ORIGIN.
include(GNUInstallDirs)
# Installing and packaging never build: the install tests run `cmake
# --install` and `cpack` on a build tree whose binaries other tests are
# running at the same time.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(TERNIX_INSTALL_LIBDIR lib/ternix)

if(NOT TERNIX_SANITIZE)
  set_target_properties(ternix_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${TERNIX_INSTALL_LIBDIR}")
  install(TARGETS ternix_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(lib ternix corvel fennick)
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${lib} LIBRARY DESTINATION ${TERNIX_INSTALL_LIBDIR})
  endforeach()
  foreach(demo corvel_leak_demo fennick_uaf_demo fennick_double_free_demo)
    if(TARGET ${demo})
      install(TARGETS ${demo} RUNTIME DESTINATION ${TERNIX_INSTALL_LIBDIR}/demo)
    endif()
  endforeach()
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/host/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ternix/host
        FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/platform/export.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ternix/platform)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(doc runtime fennick tools/ternix)
  string(REPLACE "/" "-" name ${doc})
  install(FILES ${CMAKE_SOURCE_DIR}/${doc}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.${name}.md)
endforeach()

# The Debian package: `cpack -G DEB` in the build tree. Its dependencies
# come from dpkg-shlibdeps (the libraries the binaries really link).
set(CPACK_PACKAGE_NAME ternix)
set(CPACK_PACKAGE_VENDOR "ternix")
set(CPACK_PACKAGE_CONTACT "ternix developers <ternix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native-heap diagnostics: heap-growth and use-after-free trackers")
set(CPACK_PACKAGE_DESCRIPTION
    "ternix preloads a malloc-dispatch host library and two plug-ins into unmodified programs: corvel ties every live heap block to its allocating call stack and reports heap growth; fennick catches double frees and names the freed object a crashing access used.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are found through RUNPATH; dpkg-shlibdeps must know
# where they are to leave them out of the dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/corvel ${CMAKE_BINARY_DIR}/fennick)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
include(CPack)
