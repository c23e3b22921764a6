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
# Debug builds link with gold: every test program links most of the tree, which gold does in about half of
# ld.bfd's time while taking the same archive members (lld and mold also take members that a later file refers to,
# and with them static initialisers that ld.bfd leaves out). Release builds and clang's keep the default linker.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_link_options(kor_options INTERFACE -fuse-ld=gold)
endif()

set(KOR_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/prog/korvoInclude)
set(KOR_GAMELIBS_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/prog/gameLibs/publicInclude)

# kor_library(name src...): one static library for one source folder.
function(kor_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${KOR_INCLUDE_DIR} ${KOR_GAMELIBS_INCLUDE_DIR})
  target_link_libraries(${name} PUBLIC kor_options)
endfunction()

# The namespace wrappers of kor_test's WRAPPER: a network namespace with only loopback up (every test program that
# starts a torrent session or the launcher), a mount namespace (tmpfs mounts), and both; both again with a name
# server that never answers (every other test program whose stand-ins listen on loopback addresses beyond
# 127.0.0.1, which no hosts file names: a lookup of theirs would wait out the resolver); and a mount namespace with a
# /tmp of its own (code under test that writes fixed names in /tmp).
set(KOR_IN_NETNS ${CMAKE_SOURCE_DIR}/testing/inNetns.sh)
set(KOR_IN_MOUNTNS ${CMAKE_SOURCE_DIR}/testing/inMountns.sh)
set(KOR_IN_MOUNT_NETNS ${CMAKE_SOURCE_DIR}/testing/inMountNetns.sh)
set(KOR_IN_MUTE_NAME_SERVER ${CMAKE_SOURCE_DIR}/testing/inMuteNameServer.sh)
set(KOR_IN_OWN_TMP ${CMAKE_SOURCE_DIR}/testing/inOwnTmp.sh)

# kor_test_settings(target [PCH]): what every test program shares. Its C++ sources take GoogleTest's header
# precompiled once for many programs: the kor_test_pch named by the folder's KOR_TEST_PCH, else kor_testPch
# (testing/CMakeLists.txt); with PCH the target is such a header itself. GCC takes a precompiled header only where
# the flags that shape it match, so each gets -pthread as GTK's flags give it to some, and ccache caches such
# compiles only with the sloppiness of KOR_PCH_LAUNCHER. The programs are position-dependent executables: no run-time
# relocation of their code and data, which each of their thousands of runs would pay at its start.
function(kor_test_settings target)
  cmake_parse_arguments(S "PCH" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -pthread)
  if(NOT S_PCH)
    if(NOT KOR_TEST_PCH)
      set(KOR_TEST_PCH kor_testPch)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${KOR_TEST_PCH})
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(KOR_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KOR_PCH_LAUNCHER}")
  endif()
endfunction()

# kor_test_pch(name [HEADERS header...] [LIBS lib...]): GoogleTest's header and HEADERS precompiled with the flags
# that LIBS pass on, for a folder whose test programs all link LIBS and set(KOR_TEST_PCH name).
function(kor_test_pch name)
  cmake_parse_arguments(P "" "" "HEADERS;LIBS" ${ARGN})
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/testing/pchAnchor.cpp)
  # Position-independent executable code, as the test programs have it (an object library would get -fPIC).
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  target_link_libraries(${name} PRIVATE ${P_LIBS} GTest::gtest GTest::gmock kor_options)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> ${P_HEADERS})
  kor_test_settings(${name} PCH)
endfunction()

# The time limit of every test of a kor_test program, in seconds.
set(KOR_TEST_TIMEOUT 120)

# kor_test(name SOURCES src... LIBS lib... [LABELS threads] [SERIAL] [WRAPPER script]): a GoogleTest program run under
# CTest. SERIAL runs each of its tests while no other test runs, for a large fixed amount of work that must not share
# the machine with the rest of the suite. WRAPPER runs the program through a script (a namespace of its own).
function(kor_test name)
  cmake_parse_arguments(T "SERIAL" "WRAPPER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kor_testSupport GTest::gtest GTest::gmock GTest::gtest_main kor_options)
  kor_test_settings(${name})
  # Test discovery reads the emulator when it is called: set before it.
  if(T_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${T_WRAPPER})
  endif()
  set(labels unit ${T_LABELS})
  # gtest_discover_tests flattens list-valued PROPERTIES, so the labels are set by a script run after discovery.
  # Each test's limit, which the tests' bounded waits (wait_until) keep inside.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${KOR_TEST_TIMEOUT}
                       ENVIRONMENT KOR_TEST_TIMEOUT=${KOR_TEST_TIMEOUT})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  set(serial "")
  if(T_SERIAL)
    set(serial " RUN_SERIAL TRUE")
  endif()
  file(WRITE "${script}" "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\"${serial})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# kor_bench(name SOURCES src... LIBS lib...): a Google Benchmark program, run by hand.
function(kor_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark kor_options)
endfunction()

# kor_fuzz(name SOURCES src... LIBS lib... CORPUS dir MAX_LEN bytes): a libFuzzer target. The fuzz build (KOR_FUZZ)
# makes the program ${name}_fuzz and lists it in fuzz_targets.txt for `./dev.sh fuzz`; the test builds replay the
# corpus in `dir` (beside the sources) as the test ${name}Fuzz_test.
function(kor_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  get_filename_component(corpus "${F_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(KOR_FUZZ)
    add_executable(${name}_fuzz ${F_SOURCES})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS} kor_options)
    file(RELATIVE_PATH program "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz")
    file(RELATIVE_PATH source "${CMAKE_SOURCE_DIR}" "${corpus}")
    set_property(GLOBAL APPEND PROPERTY KOR_FUZZ_TARGETS "${name} ${program} ${source} ${F_MAX_LEN}")
  elseif(BUILD_TESTING)
    # The replay (testing/fuzzReplay.cpp, compiled once) reads the suite's name and the corpus from this source.
    set(names "${CMAKE_CURRENT_BINARY_DIR}/${name}FuzzCorpus.cpp")
    file(GENERATE OUTPUT "${names}" CONTENT "// The fuzz corpus that this replay program replays.
extern const char kor_fuzz_suite[] = \"${name}Fuzz\";
extern const char kor_fuzz_corpus[] = R\"kor_corpus(${corpus})kor_corpus\";
")
    kor_test(${name}Fuzz_test SOURCES ${F_SOURCES} ${names} LIBS ${F_LIBS} kor_fuzzReplay)
    set_property(GLOBAL APPEND PROPERTY KOR_FUZZ_REPLAYS ${name}Fuzz_test)
  endif()
endfunction()

# The test ClangBuild.FuzzTargetSources: clang (which the fuzz build compiles with) checks the syntax of every
# source that the fuzz targets are made of, by the compile commands of this build (testing/clangSyntax.py). It
# reads ninja's build graph, so only a Ninja build has it.
function(kor_clang_syntax_test)
  get_property(replays GLOBAL PROPERTY KOR_FUZZ_REPLAYS)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja" OR NOT replays)
    return()
  endif()
  add_test(NAME ClangBuild.FuzzTargetSources
           COMMAND python3 ${CMAKE_SOURCE_DIR}/testing/clangSyntax.py ${CMAKE_BINARY_DIR} clang++ ${replays})
  set_tests_properties(ClangBuild.FuzzTargetSources PROPERTIES LABELS unit TIMEOUT 600)
endfunction()

# Writes the fuzz targets' list, one line each: name, program, corpus folder (from the source root), max_len.
function(kor_fuzz_write_list)
  get_property(targets GLOBAL PROPERTY KOR_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz_targets.txt" "${text}\n")
endfunction()
