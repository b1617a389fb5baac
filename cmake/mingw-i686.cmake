# Cross build of the 32-bit Windows plug-in (zkm410.dll) with MinGW-w64.
#
#   cmake --preset win32 && cmake --build --preset win32    (build/win32)
#
# The -posix thread variant of the compiler is used (std::thread, std::mutex),
# and the runtime is linked statically so that the DLL needs nothing but
# system DLLs on the factory station.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZKM_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZKM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZKM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZKM_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZKM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 API level (inet_pton and friends); lean Windows headers everywhere.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# No dependency on libgcc_s, libstdc++ or libwinpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Boost is used header-only (smart pointers). Its headers are target-neutral,
# but adding the build machine's /usr/include to a cross build would pull in
# the wrong C library headers, so only the boost/ folder is offered, through a
# private include root in the build tree.
if(NOT DEFINED Boost_INCLUDE_DIR AND EXISTS /usr/include/boost/version.hpp)
  set(_zkm_boost_root "${CMAKE_BINARY_DIR}/boost-headers")
  if(NOT EXISTS "${_zkm_boost_root}/boost")
    file(MAKE_DIRECTORY "${_zkm_boost_root}")
    file(CREATE_LINK /usr/include/boost "${_zkm_boost_root}/boost" SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR "${_zkm_boost_root}" CACHE PATH "Boost headers for the cross build")
endif()
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
