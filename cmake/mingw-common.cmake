# Shared part of the mingw-w64 toolchain files; TWDL_MINGW_TRIPLE names the target.
set(CMAKE_SYSTEM_NAME Windows)
# The posix thread model: std::thread and std::mutex, which the tests use.
set(CMAKE_C_COMPILER ${TWDL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TWDL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TWDL_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TWDL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The runtime (libgcc, libstdc++, winpthread) goes into each program and into
# the module, so that they need only the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
# Tests run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
# Every program sits beside the module, where the system's loader (and Wine's)
# looks first, as in a host's installation.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
