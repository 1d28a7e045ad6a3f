# The device: 32-bit ARM Linux, big-endian. Debian's arm-linux-gnueabi
# compiler emits big-endian code with -mbig-endian; its own C library and
# libgcc are little-endian, so this build makes the library only. Test
# programs link against a big-endian runtime built from Debian's sources
# (tools/armeb-runtime, used by nvstore/tests/arm/run).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armeb)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# It links no program; the project takes that to mean that nvconfig links
# with the delivered runtime (nvconfig/CMakeLists.txt).
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT -mbig-endian)
set(CMAKE_CXX_FLAGS_INIT -mbig-endian)

# Read by the project when it compiles the library, so they can change later.
set(NVSTORE_ARM_MARCH armv5te CACHE STRING "ARM architecture of the device (-march)")
# Thumb code is about a quarter smaller; ARM-mode callers reach it by interworking.
set(NVSTORE_ARM_THUMB ON CACHE BOOL "Compile the library as Thumb code")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
