# vev_module(NAME <lib> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_SHARDS <n>])
#
# One library per folder: every *.cpp of the folder except *_test.cpp and *_main.cpp goes into
# the library; every *_test.cpp goes into one GoogleTest program <lib>_tests registered with
# ctest. Folders add files without touching their CMakeLists. TEST_SHARDS splits the program
# into n ctest entries (GoogleTest sharding), so that `ctest -j` runs the parts side by side:
# worth it where tests mostly wait (lock timeouts, other processes) rather than compute.
function(vev_module)
  cmake_parse_arguments(M "" "NAME;TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_main)\\.cpp$")
  if(NOT sources)
    return()  # a folder laid out ahead of its code
  endif()
  # Libraries depend only downward: a project library named here must have been added already
  # (the top-level CMakeLists.txt adds the folders lowest first).
  foreach(dep ${M_DEPS})
    if(dep MATCHES "^vev_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "${M_NAME} links ${dep}, which is not below it in the library order")
    endif()
  endforeach()
  add_library(${M_NAME} STATIC ${sources})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  if(VEV_BUILD_TESTS AND tests)
    add_executable(${M_NAME}_tests ${tests})
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest_main
                          GTest::gmock)
    if(NOT M_TEST_SHARDS)
      add_test(NAME ${M_NAME} COMMAND ${M_NAME}_tests)
      set_tests_properties(${M_NAME} PROPERTIES ENVIRONMENT
                           "VEV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      return()
    endif()
    math(EXPR last "${M_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${M_NAME}_${shard} COMMAND ${M_NAME}_tests)
      set_tests_properties(${M_NAME}_${shard} PROPERTIES ENVIRONMENT
                           "VEV_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${M_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  endif()
endfunction()
