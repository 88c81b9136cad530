# halden_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [PROPERTIES ...]): one GoogleTest program,
# registered with ctest under its labels (unit, concurrency, integration).
function(halden_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY HALDEN_CONCURRENCY_TESTS ${name})
  endif()
endfunction()
