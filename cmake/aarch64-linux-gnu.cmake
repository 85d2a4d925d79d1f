# Cross-builds for 64-bit ARM Linux (aarch64, little-endian) with Debian's
# g++-aarch64-linux-gnu; the tests run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BRESK_CROSS_TRIPLE aarch64-linux-gnu)
set(BRESK_CROSS_DEBIAN_ARCH arm64)
set(BRESK_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
