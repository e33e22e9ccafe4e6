# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads, which Qt needs).
# The Windows SDK that scripts/windows-sdk.sh builds is found through LAUNCHER_WINDOWS_SDK, given
# as a cache variable or in the environment; CMake reads this file again for its own checks, and
# only the environment reaches those.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT LAUNCHER_WINDOWS_SDK AND DEFINED ENV{LAUNCHER_WINDOWS_SDK})
  set(LAUNCHER_WINDOWS_SDK "$ENV{LAUNCHER_WINDOWS_SDK}")
endif()
if(LAUNCHER_WINDOWS_SDK)
  set(ENV{LAUNCHER_WINDOWS_SDK} "${LAUNCHER_WINDOWS_SDK}")
  list(APPEND CMAKE_PREFIX_PATH "${LAUNCHER_WINDOWS_SDK}")
  # pkg-config sees the SDK's libraries only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${LAUNCHER_WINDOWS_SDK}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${LAUNCHER_WINDOWS_SDK})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's build tools (moc, rcc, uic) run on this machine: the host's Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
