# Build helpers shared by every folder: compile options, libraries and tests.

add_library(kor_options INTERFACE)
target_compile_options(kor_options INTERFACE -Wall -Wextra -fno-strict-aliasing)
target_link_options(kor_options INTERFACE -rdynamic)
if(KOR_WERROR)
  target_compile_options(kor_options INTERFACE -Werror)
endif()
if(KOR_SANITIZE)
  target_compile_options(kor_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kor_options INTERFACE -fsanitize=address,undefined)
endif()
if(KOR_FUZZ)
  # Coverage for libFuzzer in every library; only the fuzz programs link its driver.
  target_compile_options(kor_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(KOR_TSAN)
  target_compile_options(kor_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kor_options INTERFACE -fsanitize=thread)
endif()
find_package(Threads REQUIRED)
target_link_libraries(kor_options INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

set(KOR_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/prog/korvoInclude)
set(KOR_GAMELIBS_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/prog/gameLibs/publicInclude)

# kor_library(name src...): one static library for one source folder.
function(kor_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${KOR_INCLUDE_DIR} ${KOR_GAMELIBS_INCLUDE_DIR})
  target_link_libraries(${name} PUBLIC kor_options)
endfunction()

# kor_test(name SOURCES src... LIBS lib... [LABELS threads]): a GoogleTest program run under CTest.
function(kor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kor_testSupport GTest::gtest GTest::gmock GTest::gtest_main kor_options)
  set(labels unit ${T_LABELS})
  # gtest_discover_tests flattens list-valued PROPERTIES, so the labels are set by a script run after discovery.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT 120)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${script}" "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# kor_bench(name SOURCES src... LIBS lib...): a Google Benchmark program, run by hand.
function(kor_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark kor_options)
endfunction()
