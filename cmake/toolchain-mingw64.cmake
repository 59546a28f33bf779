# Cross-build of the Windows program with mingw-w64 (posix thread model).
# One static exe: only system DLLs are imported.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GALYX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GALYX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GALYX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${GALYX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${GALYX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GALYX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib from libz-mingw-w64-dev, the static archive rather than zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Windows 7 API level at least (CancelIoEx, LockFileEx); Unicode everywhere.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE)
# C99 printf family (%zu and friends) instead of the old msvcrt one.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
