# Dependencies. The Linux build uses Debian's packages; the Windows builds compile the upstream
# single-file sources of cpp-httplib (tests and stand-ins only) and cJSON, fetched from Debian's
# source packages at the versions installed for Linux, and include nlohmann/json and Boost (Beast
# and Asio, header-only) through folders that hold nothing else: the same headers on every side.
if(WIN32)
  set(HALDEN_THIRDPARTY ${CMAKE_SOURCE_DIR}/build/thirdparty)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-thirdparty.sh ${HALDEN_THIRDPARTY}
                  RESULT_VARIABLE fetch_rc)
  if(NOT fetch_rc EQUAL 0)
    message(FATAL_ERROR "could not fetch the third-party sources for the Windows build")
  endif()
  # The fetched sources must be the versions the Linux build uses.
  foreach(pkg libcpp-httplib-dev libcjson-dev)
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${pkg} OUTPUT_VARIABLE v_${pkg})
    string(REGEX REPLACE "^([0-9.]+).*" "\\1" v_${pkg} "${v_${pkg}}")
  endforeach()
  file(STRINGS ${HALDEN_THIRDPARTY}/httplib/httplib.h httplib_line REGEX "#define CPPHTTPLIB_VERSION ")
  string(REGEX MATCH "[0-9.]+" httplib_fetched "${httplib_line}")
  file(STRINGS ${HALDEN_THIRDPARTY}/cjson/cJSON.h cjson_lines REGEX "#define CJSON_VERSION_(MAJOR|MINOR|PATCH) ")
  string(REGEX REPLACE "[^;]*VERSION_[A-Z]+ +([0-9]+)[^;]*" "\\1" cjson_parts "${cjson_lines}")
  list(JOIN cjson_parts "." cjson_fetched)
  if(NOT httplib_fetched STREQUAL v_libcpp-httplib-dev OR NOT cjson_fetched STREQUAL v_libcjson-dev)
    message(FATAL_ERROR "the fetched third-party sources (cpp-httplib ${httplib_fetched}, cJSON ${cjson_fetched}) "
                        "are not the versions installed for Linux (${v_libcpp-httplib-dev}, ${v_libcjson-dev})")
  endif()

  # A header-only library of /usr/include as an INTERFACE target, through a folder that holds
  # only its own folder (never /usr/include itself: its glibc headers break the MinGW build).
  function(halden_system_headers target folder)
    set(inc ${CMAKE_BINARY_DIR}/${folder}-include)
    file(MAKE_DIRECTORY ${inc})
    if(NOT EXISTS ${inc}/${folder})
      file(CREATE_LINK /usr/include/${folder} ${inc}/${folder} SYMBOLIC)
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${inc})
  endfunction()
  halden_system_headers(nlohmann_json nlohmann)
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
  halden_system_headers(boost_headers boost)
  target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
  # The system's error texts in UTF-8, as every log line is, not in the PC's ANSI code page.
  target_compile_definitions(boost_headers INTERFACE BOOST_SYSTEM_USE_UTF8)
  add_library(Boost::headers ALIAS boost_headers)

  # Tests and stand-ins only: no shipped program serves or asks through it.
  add_library(httplib INTERFACE)
  target_include_directories(httplib SYSTEM INTERFACE ${HALDEN_THIRDPARTY}/httplib)
  target_link_libraries(httplib INTERFACE ws2_32 crypt32)
  add_library(httplib::httplib ALIAS httplib)

  # Static and with its symbols hidden: a DLL that links it keeps its own exports only.
  add_library(cjson STATIC ${HALDEN_THIRDPARTY}/cjson/cJSON.c)
  target_include_directories(cjson SYSTEM PUBLIC ${HALDEN_THIRDPARTY})
  target_compile_definitions(cjson PUBLIC CJSON_HIDE_SYMBOLS)
  set_target_properties(cjson PROPERTIES POSITION_INDEPENDENT_CODE ON)

  # Static runtime: the .exe and .dll need no MinGW DLLs beside them.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

  # Tests run under wine where it is present. The x86_64 build runs the whole suite under wine64.
  # The i686 build, the product, runs a chosen few under 32-bit wine, whose programs these kernels
  # hand to qemu's user-mode emulator (scripts/deps.sh sets it up): everything there is emulated.
  find_program(WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(WINE32 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(WINE64 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh)
    set(HALDEN_WINE_TESTS ON)
  elseif(WINE32 AND WINE64 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh)
    set(HALDEN_WINE32_TESTS ON)
  endif()
  if((HALDEN_WINE_TESTS OR HALDEN_WINE32_TESTS) AND EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  find_package(GTest REQUIRED)
  find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)

  # Tests and stand-ins only, compiled with the library's own flags: the same class layouts on
  # both sides of its .so.
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(httplib INTERFACE)
  target_link_libraries(httplib INTERFACE PkgConfig::CPPHTTPLIB Threads::Threads)
  add_library(httplib::httplib ALIAS httplib)

  add_library(cjson INTERFACE)
  find_library(CJSON_LIB cjson REQUIRED)
  target_link_libraries(cjson INTERFACE ${CJSON_LIB})
endif()
