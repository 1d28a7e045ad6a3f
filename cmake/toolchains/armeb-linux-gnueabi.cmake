# The device: 32-bit ARM Linux, big-endian. Debian's arm-linux-gnueabi
# compiler emits big-endian code with -mbig-endian; its libraries are
# little-endian, so only libraries (no programs) are built with it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armeb)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(NVSTORE_ARM_MARCH armv5te CACHE STRING "ARM architecture of the device (-march)")
# Thumb code is about a quarter smaller; ARM-mode callers reach it by interworking.
option(NVSTORE_ARM_THUMB "Compile the library as Thumb code" ON)
set(_nvstore_arm_flags "-mbig-endian -march=${NVSTORE_ARM_MARCH}")
if(NVSTORE_ARM_THUMB)
  string(APPEND _nvstore_arm_flags " -mthumb")
endif()
set(CMAKE_C_FLAGS_INIT "${_nvstore_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_nvstore_arm_flags}")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
