# Cross-build for 64-bit Windows with MinGW-w64 (POSIX threads), static, tests run under Wine.
# QMH_WIN_PREFIX (cache variable or environment) is the prefix holding the cross-built C
# libraries, GoogleTest and an include directory for Asio; scripts/build-win.sh sets it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QMH_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QMH_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QMH_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QMH_WIN_HOST}-windres)

if(NOT QMH_WIN_PREFIX AND DEFINED ENV{QMH_WIN_PREFIX})
  set(QMH_WIN_PREFIX $ENV{QMH_WIN_PREFIX})
endif()
if(NOT QMH_WIN_PREFIX)
  message(FATAL_ERROR "QMH_WIN_PREFIX is not set (scripts/build-win.sh sets it)")
endif()
set(QMH_WIN_PREFIX ${QMH_WIN_PREFIX} CACHE PATH "prefix of the cross-built libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QMH_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QMH_WIN_HOST} ${QMH_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${QMH_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lmswsock -liphlpapi -lbcrypt")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -liphlpapi -lbcrypt")
# Holds only asio.hpp and asio/, so no other Linux header can leak into the build.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QMH_WIN_PREFIX}/asio-include)

find_program(QMH_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QMH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QMH_WINE})
endif()
