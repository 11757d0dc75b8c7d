# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-x86-64-posix or -win32; either provides the plain names).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEV_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${ZEV_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${ZEV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets add_test() and custom commands run the built programs here.
find_program(ZEV_WINE NAMES wine wine64)
if(ZEV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEV_WINE})
endif()
