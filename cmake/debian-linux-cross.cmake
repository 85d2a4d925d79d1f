# The part common to the Linux cross toolchains (cmake/aarch64-linux-gnu.cmake,
# cmake/s390x-linux-gnu.cmake): Debian's cross compiler for BRESK_CROSS_TRIPLE,
# the target's C library from its sysroot /usr/BRESK_CROSS_TRIPLE, zlib from
# Debian's zlib1g-dev of BRESK_CROSS_DEBIAN_ARCH, and the tests run under
# qemu-user (qemu-user-static), given the sysroot as its library prefix.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_CXX_COMPILER NAMES ${BRESK_CROSS_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${BRESK_CROSS_TRIPLE}-gcc REQUIRED)

set(BRESK_CROSS_SYSROOT /usr/${BRESK_CROSS_TRIPLE})

# zlib for the target. Installing zlib1g-dev:ARCH as a multiarch package ties
# the host's libc6-dev and linux-libc-dev to the exact versions that the
# target's archive holds, which Debian's archives do not keep in step for
# every architecture, and its headers would sit in /usr/include beside the
# host's C library headers. So the package itself is taken with apt-get
# download (which needs only the architecture known to dpkg and its index, see
# README.md) and unpacked into the build folder; its static libz.a is linked,
# so nothing of zlib is needed at run time.
get_property(BRESK_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT BRESK_IN_TRY_COMPILE)
  set(BRESK_TARGET_ZLIB ${CMAKE_BINARY_DIR}/target-zlib)
  set(BRESK_TARGET_ZLIB_LIBRARY ${BRESK_TARGET_ZLIB}/usr/lib/${BRESK_CROSS_TRIPLE}/libz.a)
  if(NOT EXISTS ${BRESK_TARGET_ZLIB_LIBRARY})
    set(BRESK_ZLIB_PACKAGE zlib1g-dev:${BRESK_CROSS_DEBIAN_ARCH})
    set(download ${BRESK_TARGET_ZLIB}-download)
    file(REMOVE_RECURSE ${download})
    file(MAKE_DIRECTORY ${download})
    execute_process(COMMAND apt-get download ${BRESK_ZLIB_PACKAGE}
                    WORKING_DIRECTORY ${download}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    file(GLOB package_file ${download}/*.deb)
    if(NOT status EQUAL 0 OR NOT package_file)
      message(FATAL_ERROR "apt-get download ${BRESK_ZLIB_PACKAGE} failed:\n${output}\n"
        "Make the architecture known and its package index read, as root:\n"
        "  dpkg --add-architecture ${BRESK_CROSS_DEBIAN_ARCH} && apt-get update")
    endif()
    execute_process(COMMAND dpkg-deb -x ${package_file} ${BRESK_TARGET_ZLIB} RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT EXISTS ${BRESK_TARGET_ZLIB_LIBRARY})
      message(FATAL_ERROR "${package_file} did not unpack a libz.a for ${BRESK_CROSS_TRIPLE}")
    endif()
    file(REMOVE_RECURSE ${download})
  endif()
  # Named outright, so that no search can land on the host's zlib.
  set(ZLIB_INCLUDE_DIR ${BRESK_TARGET_ZLIB}/usr/include CACHE PATH "zlib headers for the target")
  set(ZLIB_LIBRARY ${BRESK_TARGET_ZLIB_LIBRARY} CACHE FILEPATH "zlib for the target")
endif()

set(CMAKE_FIND_ROOT_PATH ${BRESK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No binfmt_misc is assumed: a program of the target is started as
# `qemu-ARCH-static -L SYSROOT program`, by CTest and, through this same
# setting, by the tests when they start the program and make_archive.
find_program(BRESK_QEMU NAMES ${BRESK_CROSS_QEMU}-static ${BRESK_CROSS_QEMU})
if(BRESK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRESK_QEMU} -L ${BRESK_CROSS_SYSROOT})
elseif(NOT BRESK_IN_TRY_COMPILE AND NOT (DEFINED BUILD_TESTING AND NOT BUILD_TESTING))
  # The tests are listed by running them, at build time: without the
  # emulator the build itself would fail.
  message(FATAL_ERROR "${BRESK_CROSS_QEMU}-static was not found: install the Debian package "
                      "qemu-user-static, or configure with -DBUILD_TESTING=OFF")
endif()
