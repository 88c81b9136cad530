# Windows version resources. The MinGW builds of the plug-in and of the stand-in speech library
# work only with each other (see plugin/README.md): their resources say so, so that nobody ships
# one of them by mistake.
set(HALDEN_STANDIN_NOTE "for the stand-in speech library")

# halden_version_resource(TARGET DESCRIPTION [COMMENTS]) adds a version resource to TARGET.
function(halden_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(HALDEN_RC_NAME ${target})
  set(HALDEN_RC_DESCRIPTION "${description}")
  set(HALDEN_RC_PRODUCT "halden")
  set(HALDEN_RC_COMMENTS "${ARGN}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/versionResource.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The text must be in the linked file, not only in the source.
  if(NOT MSVC)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> "-DTEXT=${description}"
              -P ${PROJECT_SOURCE_DIR}/cmake/checkVersionText.cmake
      VERBATIM)
  endif()
endfunction()
