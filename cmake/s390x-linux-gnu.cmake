# Cross-builds for s390x Linux (64-bit, big-endian) with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-s390x-static. The one
# big-endian target, where the inflater's bit reader loads the stream byte by
# byte instead of in one little-endian word.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(BRESK_CROSS_TRIPLE s390x-linux-gnu)
set(BRESK_CROSS_DEBIAN_ARCH s390x)
set(BRESK_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
