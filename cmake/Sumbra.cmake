# Helpers shared by every module's CMakeLists.txt.
#
# sumbra_module(NAME name [DEPS libs...] [PUBLIC_DEPS libs...] [PCH headers...]
#               [TEST_DEPS libs...] [TEST_FIXTURES names...] [EXCLUDE files...])
#   One static library `sumbra_<name>` from the folder's *.cc files; every
#   *_test.cc of the folder goes into one GoogleTest program `<name>_test`
#   whose cases are registered with CTest one by one; every *_fuzz.cc becomes
#   a fuzz target (see sumbra_fuzz).
function(sumbra_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;PUBLIC_DEPS;PCH;TEST_DEPS;TEST_FIXTURES;EXCLUDE;FUZZ_CORPUS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM srcs ${fuzzers})
  endif()
  foreach(ex IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(lib sumbra_${M_NAME})
  add_library(${lib} STATIC ${srcs})
  target_link_libraries(${lib} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  if(M_PCH)
    target_precompile_headers(${lib} PRIVATE ${M_PCH})
  endif()
  if(SUMBRA_TESTS AND tests)
    set(t ${M_NAME}_test)
    add_executable(${t} ${tests})
    target_link_libraries(${t} PRIVATE ${lib} ${M_DEPS} ${M_PUBLIC_DEPS} ${M_TEST_DEPS}
                                       sumbra_testutil GTest::gtest GTest::gtest_main)
    if(M_PCH)
      target_precompile_headers(${t} PRIVATE ${M_PCH})
    endif()
    set(props ENVIRONMENT "SUMBRA_BONJOUR=off;SUMBRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};SUMBRA_BUILD_DIR=${PROJECT_BINARY_DIR}")
    if(M_TEST_FIXTURES)
      # The discovered tests' properties cannot carry a list: several sets
      # are required through one step that requires them all.
      list(LENGTH M_TEST_FIXTURES nfixtures)
      set(fixtures ${M_TEST_FIXTURES})
      if(nfixtures GREATER 1)
        set(fixtures ${M_NAME}_fixtures)
        add_test(NAME fixtures_of_${M_NAME} COMMAND ${CMAKE_COMMAND} -E true)
        set_tests_properties(fixtures_of_${M_NAME} PROPERTIES
          FIXTURES_REQUIRED "${M_TEST_FIXTURES}" FIXTURES_SETUP ${fixtures})
      endif()
      list(APPEND props FIXTURES_REQUIRED ${fixtures})
    endif()
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                         PROPERTIES ${props})
  endif()
  foreach(f IN LISTS fuzzers)
    get_filename_component(fname ${f} NAME_WE)
    sumbra_fuzz(NAME ${fname} SOURCES ${f} DEPS ${lib} ${M_DEPS} ${M_PUBLIC_DEPS}
                FIXTURES ${M_TEST_FIXTURES}
                CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata ${M_FUZZ_CORPUS})
  endforeach()
endfunction()

# sumbra_fuzz(NAME name SOURCES files... DEPS libs... [CORPUS paths...] [FIXTURES names...])
#   A target defining LLVMFuzzerTestOneInput. With SUMBRA_FUZZ (clang) it is a
#   real libFuzzer program; otherwise it is linked with a replay driver and
#   CTest runs it over its corpus (seeds, generated fixtures and the shared
#   real-world files), so the sanitizer build checks every input.
function(sumbra_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS;CORPUS;FIXTURES" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  add_dependencies(fuzzers ${F_NAME})
  if(SUMBRA_FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${F_NAME} PRIVATE sumbra_fuzz_replay)
    if(SUMBRA_TESTS)
      add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
      set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 900)
      if(F_FIXTURES)
        set_tests_properties(${F_NAME} PROPERTIES FIXTURES_REQUIRED "${F_FIXTURES}")
      endif()
    endif()
  endif()
endfunction()

# sumbra_fixtures(NAME name SCRIPT path [DEPENDS targets...])
#   A CTest setup step that runs a script making test media into
#   ${PROJECT_BINARY_DIR}/fixtures/<name>; tests name it in TEST_FIXTURES.
function(sumbra_fixtures)
  cmake_parse_arguments(X "" "NAME;SCRIPT" "" ${ARGN})
  add_test(NAME fixtures_${X_NAME}
           COMMAND ${X_SCRIPT} ${PROJECT_BINARY_DIR}/fixtures/${X_NAME})
  set_tests_properties(fixtures_${X_NAME} PROPERTIES FIXTURES_SETUP ${X_NAME}
                       ENVIRONMENT "SUMBRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};SUMBRA_BUILD_DIR=${PROJECT_BINARY_DIR}"
                       TIMEOUT 600)
endfunction()

# Adds every immediate subfolder of `dir` that has a CMakeLists.txt, so that
# new modules need no edit of a shared list.
function(sumbra_add_children dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${c} AND EXISTS ${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()
