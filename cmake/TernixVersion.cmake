# The build's version header (ternix_version.h: TERNIX_VERSION and
# TERNIX_COMMIT), rewritten at every build when the commit changes, and the
# version note that every library of ternix carries.
set(TERNIX_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
set(TERNIX_VERSION_HEADER ${TERNIX_VERSION_DIR}/ternix_version.h)
add_custom_target(ternix_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${TERNIX_VERSION_HEADER}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/version/write_version.cmake
  BYPRODUCTS ${TERNIX_VERSION_HEADER}
  COMMENT "Version header"
  VERBATIM)
include_directories(${TERNIX_VERSION_DIR})

# ternix_add_version_note(TARGET): TARGET carries ".note.ternix.version".
function(ternix_add_version_note target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/runtime/version_note.cpp)
  add_dependencies(${target} ternix_version_header)
endfunction()
