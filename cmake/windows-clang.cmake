# Cross-builds for 64-bit Windows with Debian's clang and the MinGW-w64 runtime, C++ library
# and binutils of its posix-thread g++.
# QUILLPORT_WINDOWS_DEPS names the prefix of the cross-built OpenSSL, curl, fmt and GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_RC_COMPILER ${triple}-windres)

file(GLOB gcc_dirs /usr/lib/gcc/${triple}/*-posix)
list(GET gcc_dirs 0 gcc_dir)
set(cxx_include ${gcc_dir}/include/c++)
# clang does not recognise Debian's "12-posix" folder as a g++ installation: name its C++
# library's headers and archives.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT
    "-femulated-tls -Wno-unused-command-line-argument -nostdinc++ -isystem ${cxx_include} -isystem ${cxx_include}/${triple} -isystem ${cxx_include}/backward")
# -pthread puts winpthread after libgcc_eh, whose emulated thread-locals need it. Modules
# (test DLLs) are linked the same way, so that they load with no runtime DLL beside them. LLVM's
# linker: binutils' takes ten times as long over these static programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -static -pthread -L${gcc_dir}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -static -pthread -L${gcc_dir}")

if(DEFINED ENV{QUILLPORT_WINDOWS_DEPS})
  set(QUILLPORT_WINDOWS_DEPS "$ENV{QUILLPORT_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLPORT_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${QUILLPORT_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and test discovery run under Wine.
find_program(WINE_PROGRAM NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
