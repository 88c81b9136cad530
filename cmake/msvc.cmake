# Windows build machines with Visual Studio 2022 (preset msvc-win32). The speech library is a
# 32-bit DLL built by Microsoft's compiler: its records hold that compiler's standard containers
# and its functions carry that compiler's decorated names, so the plug-in that works with it is
# built here, and only here (plugin/README.md). This build makes the plug-in, the stand-in speech
# library, voicecheck-host and the plug-in's tests; the service is built by the MinGW presets.
set(HALDEN_PLUGIN_ONLY ON)

# Release builds only: the debug runtime's checked iterators change the containers' layout.
set(CMAKE_CONFIGURATION_TYPES Release RelWithDebInfo CACHE STRING "" FORCE)
add_compile_options(/utf-8 /W4 /EHsc /permissive-)
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                        _CRT_SECURE_NO_WARNINGS)

# cJSON from its upstream sources (cJSON.c and cJSON.h in HALDEN_CJSON_DIR/cjson/), compiled
# into the plug-in with its symbols hidden, as on the MinGW builds.
set(HALDEN_CJSON_DIR "" CACHE PATH "folder holding cjson/cJSON.c and cjson/cJSON.h")
if(NOT EXISTS "${HALDEN_CJSON_DIR}/cjson/cJSON.c")
  message(FATAL_ERROR "set HALDEN_CJSON_DIR to a folder holding cjson/cJSON.c and cjson/cJSON.h")
endif()
add_library(cjson STATIC ${HALDEN_CJSON_DIR}/cjson/cJSON.c)
target_include_directories(cjson SYSTEM PUBLIC ${HALDEN_CJSON_DIR})
target_compile_definitions(cjson PUBLIC CJSON_HIDE_SYMBOLS)

# GoogleTest as a CMake package (vcpkg, or an install of its sources).
find_package(GTest CONFIG REQUIRED)
if(NOT TARGET GTest::gtest_main AND TARGET GTest::Main)
  add_library(GTest::gtest_main ALIAS GTest::Main)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/haldenTest.cmake)
