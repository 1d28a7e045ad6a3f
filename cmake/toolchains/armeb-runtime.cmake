# Static programs for the big-endian ARM device, built on a workstation
# without the unit's toolchain: Debian's cross compiler with a delivered
# runtime, a sysroot of musl, libgcc and the kernel's headers and a specs
# file that links against it. That is out/armeb, which `make` delivers, or
# an installed SDK's PREFIX/armeb, whose toolchain.cmake names it. For
# -march=armv7* the link is BE8, as big-endian ARMv7 Linux runs it.
#
#   cmake -S . -B build/cross --toolchain "$PWD/cmake/toolchains/armeb-runtime.cmake" -DCMAKE_BUILD_TYPE=Release
include(${CMAKE_CURRENT_LIST_DIR}/armeb-linux-gnueabi.cmake)

get_filename_component(_nvstore_default_runtime "${CMAKE_CURRENT_LIST_DIR}/../../out/armeb" ABSOLUTE)
set(NVSTORE_ARMEB_RUNTIME "${_nvstore_default_runtime}" CACHE PATH
    "Directory with the delivered big-endian runtime (armeb.specs, sysroot/)")
if(NOT EXISTS "${NVSTORE_ARMEB_RUNTIME}/armeb.specs")
  message(FATAL_ERROR "No big-endian runtime in ${NVSTORE_ARMEB_RUNTIME}: run make first, "
                      "or set NVSTORE_ARMEB_RUNTIME")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NVSTORE_ARMEB_RUNTIME NVSTORE_ARM_MARCH)

# Quoted: the flags are split on blanks.
set(CMAKE_C_FLAGS_INIT "-mbig-endian -march=${NVSTORE_ARM_MARCH} \"-specs=${NVSTORE_ARMEB_RUNTIME}/armeb.specs\"")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# With a C library, programs link: the compiler checks may build executables.
set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
# Libraries and headers are looked for in the sysroot only, packages
# (find_package) there first, as with a unit's toolchain.
set(CMAKE_FIND_ROOT_PATH "${NVSTORE_ARMEB_RUNTIME}/sysroot")
# The runtime has no C++ library, and the device's programs use none: C++
# programs link with the C driver, which does not add -lstdc++.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${CMAKE_C_COMPILER} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
