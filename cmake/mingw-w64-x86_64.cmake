# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain. The
# posix-thread compilers when installed (the Windows SDK of
# scripts/windows-sdk.sh is built with them), else the plain names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEV_MINGW_PREFIX x86_64-w64-mingw32)
find_program(ZEV_MINGW_GCC_POSIX ${ZEV_MINGW_PREFIX}-gcc-posix)
find_program(ZEV_MINGW_GXX_POSIX ${ZEV_MINGW_PREFIX}-g++-posix)
if(ZEV_MINGW_GCC_POSIX AND ZEV_MINGW_GXX_POSIX)
  set(CMAKE_C_COMPILER ${ZEV_MINGW_GCC_POSIX})
  set(CMAKE_CXX_COMPILER ${ZEV_MINGW_GXX_POSIX})
else()
  set(CMAKE_C_COMPILER ${ZEV_MINGW_PREFIX}-gcc)
  set(CMAKE_CXX_COMPILER ${ZEV_MINGW_PREFIX}-g++)
endif()
set(CMAKE_RC_COMPILER ${ZEV_MINGW_PREFIX}-windres)

# ZEV_WINDOWS_SDK: the folder scripts/windows-sdk.sh prints (static Qt,
# QuaZip, libsodium, zlib), searched before the toolchain's own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEV_WINDOWS_SDK)
set(CMAKE_FIND_ROOT_PATH ${ZEV_WINDOWS_SDK} /usr/${ZEV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets add_test() and custom commands run the built programs here.
find_program(ZEV_WINE NAMES wine wine64)
if(ZEV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEV_WINE})
endif()
