# Cross build for the camera's 32-bit ARM board (ARMv7, hard-float ABI) with
# Debian's arm-linux-gnueabihf toolchain and the armhf builds of the libraries
# from the multiarch packages (dpkg --add-architecture armhf). The programs and
# tests run on this machine under qemu-arm (user-mode emulation).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZEL_CROSS_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${ZEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_CROSS_TRIPLET})
# Everything is built by this one compiler: the notes on how GCC 7.1 changed
# the passing of some arguments on ARM say nothing here.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Multiarch keeps the armhf libraries beside the host's under /usr: headers in
# /usr/include (and /usr/include/<triplet>), libraries and their CMake and
# pkg-config files in /usr/lib/<triplet>. Programs (python3, ...) are the
# host's; libraries and packages only ever the target's.
set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests, and the test discovery at build time, run through the emulator. The
# armhf libraries come from the multiarch tree, which qemu-arm finds without
# a prefix: the loader is /lib/ld-linux-armhf.so.3.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
