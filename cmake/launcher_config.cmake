# Build-time configuration of the launcher. Nothing at run time overrides it.
set(LAUNCHER_SERVER_ADDRESS "127.0.0.1" CACHE STRING
    "The game server's IPv4 address (dotted decimal); it is also the update server and the web site")
set(LAUNCHER_GAME_LAUNCH_ARGUMENT "Kv-Brennoch-Start-2b7Q41x" CACHE STRING
    "The one command-line argument the game expects: 25 printable ASCII characters")

set(LAUNCHER_GAME_NAME "Brennoch" CACHE STRING
    "The game's name in the player's texts, the Windows version resource, the installer and its shortcuts")
set(LAUNCHER_PUBLISHER "Kestrovar" CACHE STRING
    "The operator's name in the Windows version resource and in Installed apps (the launcher finds the installer's entries by both)")

set(LAUNCHER_UPDATE_HOST "" CACHE STRING
    "The hosts that serve the update directory, tried in order and separated by ';' (a CDN, then the origin; each a DNS name or an IPv4 address); empty: the game server's address")

set(LAUNCHER_UPDATE_PUBLIC_KEYS "" CACHE STRING
    "Ed25519 public keys that must sign the update directory: base64 of 32 bytes, up to two, separated by ';'. Empty: unsigned (not for a real release)")

option(LAUNCHER_LAST_RUN_FILE
       "Every run leaves what support is told of it in game/last-update.txt of its install: the closing line and, for a failure, its code, file and system error (in English, paths relative to the install)"
       OFF)

function(launcher_require_ipv4 value)
  if(NOT value MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "LAUNCHER_SERVER_ADDRESS must be one dotted-decimal IPv4 address "
                        "such as 203.0.113.7, not '${value}'.")
  endif()
  foreach(octet IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
    string(LENGTH "${octet}" digits)
    if(digits GREATER 3 OR octet GREATER 255 OR (digits GREATER 1 AND octet MATCHES "^0"))
      message(FATAL_ERROR "LAUNCHER_SERVER_ADDRESS must be one dotted-decimal IPv4 address "
                          "(each part 0 to 255, no leading zeros), not '${value}'.")
    endif()
  endforeach()
endfunction()

function(launcher_require_update_host value)
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  if(value MATCHES "(^;|;;|;$)")
    message(FATAL_ERROR "LAUNCHER_UPDATE_HOST must list its hosts separated by one ';' each, "
                        "with none empty, not '${value}'.")
  endif()
  foreach(host IN LISTS value)
    if(NOT host MATCHES "^${label}(\\.${label})*$")
      message(FATAL_ERROR "LAUNCHER_UPDATE_HOST must hold host names such as updates.example.com "
                          "or IPv4 addresses (no scheme, port or path), separated by ';'; "
                          "'${host}' is not one.")
    endif()
  endforeach()
endfunction()

function(launcher_require_launch_argument value)
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 25 OR NOT value MATCHES "^[ -~]+$")
    message(FATAL_ERROR "LAUNCHER_GAME_LAUNCH_ARGUMENT must be exactly 25 printable ASCII "
                        "characters; '${value}' has ${length}.")
  endif()
endfunction()

function(launcher_require_public_keys value)
  list(LENGTH value count)
  set(valid TRUE)
  if(count GREATER 2)
    set(valid FALSE)
  endif()
  foreach(key IN LISTS value)
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
      set(valid FALSE)
    endif()
  endforeach()
  if(NOT valid)
    message(FATAL_ERROR "LAUNCHER_UPDATE_PUBLIC_KEYS must hold one or two Ed25519 public keys, "
                        "each the base64 of 32 bytes (44 characters), separated by ';'. "
                        "'brennoch-publish keygen' prints one.")
  endif()
endfunction()

launcher_require_ipv4("${LAUNCHER_SERVER_ADDRESS}")
launcher_require_public_keys("${LAUNCHER_UPDATE_PUBLIC_KEYS}")
launcher_require_launch_argument("${LAUNCHER_GAME_LAUNCH_ARGUMENT}")
launcher_require_update_host("${LAUNCHER_UPDATE_HOST}")
if(LAUNCHER_UPDATE_PUBLIC_KEYS STREQUAL "")
  message(WARNING "No LAUNCHER_UPDATE_PUBLIC_KEYS: this launcher installs whatever answers at the "
                  "update address, over plain http too, and runs its game.exe. Build players' "
                  "launchers with the key that 'brennoch-publish keygen' prints.")
endif()

# The values go into C++ string literals.
function(launcher_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
launcher_cxx_literal(LAUNCHER_CONFIG_SERVER_ADDRESS "${LAUNCHER_SERVER_ADDRESS}")
launcher_cxx_literal(LAUNCHER_CONFIG_LAUNCH_ARGUMENT "${LAUNCHER_GAME_LAUNCH_ARGUMENT}")
launcher_cxx_literal(LAUNCHER_CONFIG_INSTALLED_APPS_KEY "${LAUNCHER_PUBLISHER} ${LAUNCHER_GAME_NAME}")
if(LAUNCHER_UPDATE_HOST STREQUAL "")
  set(launcher_update_hosts "${LAUNCHER_SERVER_ADDRESS}")
else()
  set(launcher_update_hosts "${LAUNCHER_UPDATE_HOST}")
endif()
set(LAUNCHER_CONFIG_UPDATE_ADDRESSES "")
foreach(host IN LISTS launcher_update_hosts)
  string(APPEND LAUNCHER_CONFIG_UPDATE_ADDRESSES "QStringLiteral(\"${host}/Launcher/\"), ")
endforeach()
set(LAUNCHER_CONFIG_PUBLIC_KEYS "${LAUNCHER_UPDATE_PUBLIC_KEYS}")
if(LAUNCHER_LAST_RUN_FILE)
  set(LAUNCHER_CONFIG_LAST_RUN_FILE true)
else()
  set(LAUNCHER_CONFIG_LAST_RUN_FILE false)
endif()

set(LAUNCHER_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/launcher_config.h.in"
               "${LAUNCHER_GENERATED_DIR}/launcher_config.h" @ONLY)

# The files the launcher ships, which it never removes and brennoch-publish warns about when a
# version drops one: the list of the Windows folder that scripts/windows-build.sh assembles (it
# writes the file, builds again with it and checks the folder stayed the same), else the
# executable alone. Generated into a header of its own, so a new list rebuilds one unit.
set(LAUNCHER_SHIPPED_FILES "" CACHE FILEPATH
    "A file naming the launcher's shipped files, one a line, relative to its folder (scripts/windows-build.sh writes it); empty: the executable alone")
set(launcher_shipped)
if(NOT LAUNCHER_SHIPPED_FILES STREQUAL "")
  if(NOT EXISTS "${LAUNCHER_SHIPPED_FILES}")
    message(FATAL_ERROR "LAUNCHER_SHIPPED_FILES names ${LAUNCHER_SHIPPED_FILES}, which does not "
                        "exist: give the list of the launcher's folder, or leave it empty.")
  endif()
  file(STRINGS "${LAUNCHER_SHIPPED_FILES}" launcher_shipped REGEX "[^ \t\r]")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LAUNCHER_SHIPPED_FILES}")
endif()
if(NOT launcher_shipped)
  set(launcher_shipped "brennoch-launcher${CMAKE_EXECUTABLE_SUFFIX}")
endif()
set(LAUNCHER_CONFIG_SHIPPED_FILES "")
foreach(name IN LISTS launcher_shipped)
  launcher_cxx_literal(literal "${name}")
  string(APPEND LAUNCHER_CONFIG_SHIPPED_FILES "\n    QStringLiteral(\"${literal}\"),")
endforeach()
string(APPEND LAUNCHER_CONFIG_SHIPPED_FILES "\n")
configure_file("${CMAKE_CURRENT_LIST_DIR}/launcher_shipped_files.h.in"
               "${LAUNCHER_GENERATED_DIR}/launcher_shipped_files.h" @ONLY)
