# The Windows resources of an executable: the launcher's icon, a version resource and an
# application manifest (Windows 10 and 11, per-monitor DPI awareness, long paths, Common Controls
# 6, run as the player). Only for Windows builds; generated into the build tree. The game's and
# the publisher's names come from cmake/launcher_config.cmake.
set(LAUNCHER_COPYRIGHT "Copyright (C) ${LAUNCHER_PUBLISHER}" CACHE STRING
    "The copyright line of the Windows version resource")

function(launcher_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(RESOURCE_FILE_NAME "${target}.exe")
  set(RESOURCE_INTERNAL_NAME "${target}")
  set(RESOURCE_DESCRIPTION "${description}")
  set(RESOURCE_ICON "${PROJECT_SOURCE_DIR}/assets/launcher.ico")
  string(REGEX REPLACE "[^A-Za-z0-9]" "" assembly_publisher "${LAUNCHER_PUBLISHER}")
  set(RESOURCE_ASSEMBLY_NAME "${assembly_publisher}.${target}")
  set(version_parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR})
  foreach(part IN ITEMS ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
    list(APPEND version_parts ${part})
  endforeach()
  list(LENGTH version_parts count)
  while(count LESS 4)
    list(APPEND version_parts 0)
    list(LENGTH version_parts count)
  endwhile()
  list(JOIN version_parts "," RESOURCE_VERSION_COMMAS)
  list(JOIN version_parts "." RESOURCE_VERSION_DOTS)
  set(folder "${CMAKE_BINARY_DIR}/generated/windows/${target}")
  set(RESOURCE_MANIFEST "${folder}/${target}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows/application.manifest.in"
                 "${RESOURCE_MANIFEST}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows/resources.rc.in" "${folder}/${target}.rc"
                 @ONLY)
  target_sources(${target} PRIVATE "${folder}/${target}.rc")
  set_property(SOURCE "${folder}/${target}.rc" APPEND PROPERTY OBJECT_DEPENDS
               "${RESOURCE_ICON}" "${RESOURCE_MANIFEST}")
endfunction()
