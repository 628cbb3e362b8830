# Cross build of korrin-dl for 64-bit Windows with Debian's mingw-w64 (the
# posix thread model: std::thread and std::mutex need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORRIN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KORRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORRIN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KORRIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The .exe runs alone: the compiler's runtimes (libstdc++, libgcc, winpthread)
# are linked in, so it imports only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the test programs under Wine; scripts/test points WINEPREFIX at a
# prefix it made for the run.
# Debian's wine64 package keeps its loader in /usr/lib/wine (the wine package adds /usr/bin links).
find_program(KORRIN_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(KORRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORRIN_WINE})
endif()
