# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the
# target's libraries (libdw, libelf, libsqlite3, libstdc++) come from Debian
# multiarch (dpkg --add-architecture arm64). Tests run under qemu-user.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The emulator is the static qemu: a dynamic one would itself take the
# LD_PRELOAD that end-to-end tests set for the emulated program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs (code generators, pkg-config) are the build machine's; libraries,
# headers and packages are the target's: multiarch puts them under /usr with
# the aarch64-linux-gnu triplet, the cross compiler's own under its sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(TERNIX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(NOT TERNIX_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found: install qemu-user-static (scripts/setup.sh with TERNIX_AARCH64=1)")
endif()
if(EXISTS /lib/ld-linux-aarch64.so.1)
  # Multiarch libc: the emulated loader finds everything at the usual paths,
  # as do programs the tests start (through binfmt_misc).
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TERNIX_QEMU_AARCH64}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TERNIX_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
endif()
