# GoogleTest and GoogleMock built from source (Debian's googletest package,
# /usr/src/googletest) with the project's compiler, for targets that have no
# installed GoogleTest (cross builds). Offers the same GTest:: targets as
# find_package(GTest).
set(TERNIX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${TERNIX_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest for the target not found and no sources at ${TERNIX_GTEST_SOURCE_DIR}: install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TERNIX_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t})
    # GoogleTest's code is not ours: our warnings are not made errors in it.
    get_target_property(_opts ${t} COMPILE_OPTIONS)
    if(_opts)
      list(REMOVE_ITEM _opts -Werror)
      set_target_properties(${t} PROPERTIES COMPILE_OPTIONS "${_opts}")
    endif()
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endif()
endforeach()
set(GTest_FOUND TRUE)
