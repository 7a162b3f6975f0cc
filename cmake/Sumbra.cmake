# Helpers shared by every module's CMakeLists.txt.
#
# sumbra_module(NAME name [DEPS libs...] [PUBLIC_DEPS libs...] [PCH headers...]
#               [TEST_PCH gtest|json] [TEST_DEPS libs...]
#               [TEST_FIXTURES file_test.cc sets... ...] [EXCLUDE files...]
#               [SUBDIRS folders...] [UNITY] [LIB_UNITY])
#   One static library `sumbra_<name>` from the folder's *.cc files (and those
#   of the SUBDIRS named, whose files are named by their path below the
#   folder in TEST_FIXTURES and EXCLUDE); every
#   *_test.cc of the folder goes into one GoogleTest program `<name>_test`
#   whose cases are registered with CTest one by one; every *_fuzz.cc becomes
#   a fuzz target (see sumbra_fuzz).
#   The test program reuses one of the shared precompiled headers of
#   sumbra_test_pch: `gtest` (the default) or `json` for modules whose tests
#   mostly build or read JSON. PCH headers of the module are compiled for its
#   library and, with the test headers, for its test program alone.
#   TEST_FIXTURES gives each test file the fixture sets its cases use: a file
#   name, then its sets. Only the cases of the suites defined in that file wait
#   for those sets (and carry the label `<name>.media`); the others start at
#   once (label `<name>`). The fuzz targets use every set named.
#   UNITY compiles the test program in batches of eight files: test files
#   parse the same headers and instantiate the same templates, and with the
#   sanitizers most of a file's compile time goes to generating that shared
#   code once per file. Its test files then must not define the same names in
#   their anonymous namespaces, and a `using namespace` in one file reaches
#   the files after it in its batch. A file that cannot share a batch is kept
#   out with the source property SKIP_UNITY_BUILD_INCLUSION; -DSUMBRA_UNITY=OFF
#   compiles every test file on its own again.
#   LIB_UNITY does the same for the module's library, in the sanitizer build
#   only, where instrumenting the shared headers' code costs most: the
#   release build still compiles file by file, which also keeps every source
#   honest about its own includes. The library's sources then follow the
#   same rule for their anonymous namespaces and file-level statics.
function(sumbra_module)
  cmake_parse_arguments(M "UNITY;LIB_UNITY" "NAME" "DEPS;PUBLIC_DEPS;PCH;TEST_PCH;TEST_DEPS;TEST_FIXTURES;EXCLUDE;FUZZ_CORPUS;SUBDIRS" ${ARGN})
  set(srcs "")
  set(tests "")
  set(fuzzers "")
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d IN LISTS M_SUBDIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  foreach(dir IN LISTS dirs)
    file(GLOB s CONFIGURE_DEPENDS ${dir}/*.cc)
    file(GLOB t CONFIGURE_DEPENDS ${dir}/*_test.cc)
    file(GLOB f CONFIGURE_DEPENDS ${dir}/*_fuzz.cc)
    list(APPEND srcs ${s})
    list(APPEND tests ${t})
    list(APPEND fuzzers ${f})
  endforeach()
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
  if(M_LIB_UNITY AND SUMBRA_UNITY AND CMAKE_BUILD_TYPE STREQUAL "Test")
    set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A batch includes its sources, and GCC then takes a class of a source
    # that holds a type of its anonymous namespace (a pimpl's members) for one
    # defined in a header, which that warning is about.
    target_compile_options(${lib} PRIVATE -Wno-subobject-linkage)
  endif()
  if(M_PCH)
    target_precompile_headers(${lib} PRIVATE ${M_PCH})
  endif()
  if(SUMBRA_TESTS AND tests)
    set(t ${M_NAME}_test)
    add_executable(${t} ${tests})
    target_link_libraries(${t} PRIVATE ${lib} ${M_DEPS} ${M_PUBLIC_DEPS} ${M_TEST_DEPS}
                                       sumbra_testutil GTest::gtest GTest::gtest_main)
    sumbra_use_test_pch(${t} "${M_TEST_PCH}" "${M_PCH}")
    if(M_UNITY AND SUMBRA_UNITY)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    # gtest_discover_tests (CMake 3.25) writes a property's list as separate
    # arguments, which shifts every property after it: the environment is
    # set afterwards on the discovered lists (see below), and only
    # single-valued properties go through PROPERTIES.
    set(env "SUMBRA_BONJOUR=off;SUMBRA_ONLINE=off;SUMBRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};SUMBRA_BUILD_DIR=${PROJECT_BINARY_DIR}")
    set(lists "")
    sumbra_test_fixture_groups(${M_NAME} "${M_TEST_FIXTURES}" all_sets groups)
    set(taken "")
    foreach(g IN LISTS groups)
      # g is "set+set=file,file".
      string(REPLACE "=" ";" g ${g})
      list(GET g 0 sets)
      list(GET g 1 files)
      string(REPLACE "+" ";" sets ${sets})
      string(REPLACE "," ";" files ${files})
      sumbra_suite_filter("${files}" filter)
      foreach(f IN LISTS filter)
        if(f IN_LIST taken)
          message(FATAL_ERROR "${M_NAME}: test suite ${f} is defined in files with different fixture sets")
        endif()
      endforeach()
      list(APPEND taken ${filter})
      # The discovered tests' properties cannot carry a list: several sets
      # are required through one step that requires them all.
      list(LENGTH sets nsets)
      if(nsets GREATER 1)
        string(JOIN "_" required ${M_NAME} ${sets})
        add_test(NAME fixtures_of_${required} COMMAND ${CMAKE_COMMAND} -E true)
        set_tests_properties(fixtures_of_${required} PROPERTIES
          FIXTURES_REQUIRED "${sets}" FIXTURES_SETUP ${required} LABELS fixtures)
      else()
        set(required ${sets})
      endif()
      list(JOIN filter ":" filter)
      list(LENGTH lists n)
      list(APPEND lists ${t}_${n}_TESTS)
      gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           WORKING_DIRECTORY ${PROJECT_BINARY_DIR} TEST_FILTER ${filter}
                           TEST_LIST ${t}_${n}_TESTS
                           PROPERTIES FIXTURES_REQUIRED ${required} LABELS ${M_NAME}.media)
    endforeach()
    set(rest "")
    if(taken)
      list(JOIN taken ":" rest)
      set(rest "-${rest}")
    endif()
    list(LENGTH lists n)
    list(APPEND lists ${t}_${n}_TESTS)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${PROJECT_BINARY_DIR} TEST_FILTER "${rest}"
                         TEST_LIST ${t}_${n}_TESTS PROPERTIES LABELS ${M_NAME})
    # Read by CTest after the discovered tests (the include files run in the
    # order they were added), where a quoted list stays one value. A case
    # that has labels of its file's gets them beside its list's own.
    set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${t}_environment.cmake)
    sumbra_test_labels(${M_NAME} "${tests}" labelled)
    set(items "")
    foreach(item IN LISTS labelled)
      string(APPEND items " \"${item}\"")
    endforeach()
    file(WRITE ${env_file} "")
    foreach(l IN LISTS lists)
      set(base ${M_NAME}.media)
      if(l STREQUAL "${t}_${n}_TESTS")
        set(base ${M_NAME})
      endif()
      file(APPEND ${env_file}
           "if(NOT \"\${${l}}\" STREQUAL \"\")\n"
           "  set_tests_properties(\${${l}} PROPERTIES ENVIRONMENT \"${env}\")\n"
           "endif()\n")
      if(items)
        file(APPEND ${env_file}
             "foreach(test IN LISTS ${l})\n"
             "  set(labels ${base})\n"
             "  foreach(item IN ITEMS${items})\n"
             "    string(REGEX MATCH \"^[^=]+\" label \"\${item}\")\n"
             "    string(REGEX REPLACE \"^[^=]+=\" \"\" match \"\${item}\")\n"
             "    if(test MATCHES \"\${match}\")\n"
             "      list(APPEND labels \${label})\n"
             "    endif()\n"
             "  endforeach()\n"
             "  if(NOT labels STREQUAL \"${base}\")\n"
             "    set_tests_properties(\${test} PROPERTIES LABELS \"\${labels}\")\n"
             "  endif()\n"
             "endforeach()\n")
      endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
  endif()
  foreach(f IN LISTS fuzzers)
    get_filename_component(fname ${f} NAME_WE)
    get_filename_component(fdir ${f} DIRECTORY)
    sumbra_fuzz(NAME ${fname} SOURCES ${f} DEPS ${lib} ${M_DEPS} ${M_PUBLIC_DEPS}
                FIXTURES ${all_sets}
                CORPUS ${fdir}/testdata ${M_FUZZ_CORPUS})
  endforeach()
endfunction()

# sumbra_test_pch()
#   The headers that every test program parses, compiled once per build into
#   two precompiled headers that the test programs reuse: GoogleTest alone
#   (`sumbra_test_pch_gtest`), and GoogleTest with the JSON header
#   (`sumbra_test_pch_json`). Loading a precompiled header is not free (the
#   JSON one costs about as much as parsing GoogleTest), so programs whose
#   files seldom touch JSON take the smaller one. g++ accepts a precompiled
#   header built without a test program's own -D flags as long as the headers
#   do not use those macros (-Winvalid-pch reports it otherwise); other
#   compilers check the flags strictly, so there each test program compiles
#   its own.
#   ccache caches compilations that use a precompiled header only when told to
#   ignore what it cannot see through it (the macros defined before it, the
#   time macros), so the test programs' compilations carry that setting
#   themselves, added to any sloppiness the user's ccache configuration gives.
function(sumbra_test_pch)
  set(SUMBRA_TEST_PCH_gtest <gtest/gtest.h>)
  # Named as the sources name it, not by absolute path, so that the header and
  # the cache entries made from it are the same in every checkout.
  set(SUMBRA_TEST_PCH_json <gtest/gtest.h> [["core/base/json.h"]])
  # Some libraries bring -pthread, which defines _REENTRANT, a macro the C
  # library headers test: g++ refuses a precompiled header made without it
  # for a file compiled with it, so every test file and header has it.
  set(SUMBRA_TEST_PCH_OPTIONS -pthread)
  foreach(v SUMBRA_TEST_PCH_gtest SUMBRA_TEST_PCH_json SUMBRA_TEST_PCH_OPTIONS)
    set(${v} ${${v}} PARENT_SCOPE)
  endforeach()
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} --get-config sloppiness
                    OUTPUT_VARIABLE sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      set(sloppiness "")
    endif()
    string(REPLACE "," ";" sloppiness "${sloppiness}")
    list(APPEND sloppiness pch_defines time_macros)
    list(REMOVE_DUPLICATES sloppiness)
    list(JOIN sloppiness "," sloppiness)
    set(SUMBRA_TEST_LAUNCHER env CCACHE_SLOPPINESS=${sloppiness} ${CMAKE_CXX_COMPILER_LAUNCHER})
    set(SUMBRA_TEST_LAUNCHER ${SUMBRA_TEST_LAUNCHER} PARENT_SCOPE)
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  foreach(kind gtest json)
    set(pch sumbra_test_pch_${kind})
    add_library(${pch} OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cc)
    target_link_libraries(${pch} PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
    target_compile_options(${pch} PRIVATE ${SUMBRA_TEST_PCH_OPTIONS})
    target_precompile_headers(${pch} PRIVATE ${SUMBRA_TEST_PCH_${kind}})
    if(SUMBRA_TEST_LAUNCHER)
      set_target_properties(${pch} PROPERTIES CXX_COMPILER_LAUNCHER "${SUMBRA_TEST_LAUNCHER}")
    endif()
  endforeach()
endfunction()

# sumbra_use_test_pch(target kind own_headers)
#   Gives a test program the shared precompiled header `kind` (gtest when
#   empty), or its own when it has headers of its own to add.
function(sumbra_use_test_pch target kind own)
  if(NOT kind)
    set(kind gtest)
  endif()
  if(NOT DEFINED SUMBRA_TEST_PCH_${kind})
    message(FATAL_ERROR "${target}: TEST_PCH is gtest or json, not ${kind}")
  endif()
  if(own OR NOT TARGET sumbra_test_pch_${kind})
    target_precompile_headers(${target} PRIVATE ${SUMBRA_TEST_PCH_${kind}} ${own})
  else()
    target_precompile_headers(${target} REUSE_FROM sumbra_test_pch_${kind})
  endif()
  target_compile_options(${target} PRIVATE ${SUMBRA_TEST_PCH_OPTIONS})
  if(SUMBRA_TEST_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${SUMBRA_TEST_LAUNCHER}")
  endif()
endfunction()

# Reads the TEST_FIXTURES list of a module (a test file name, then the sets
# its cases use, for each file) into every set named and groups of files that
# use the same sets: "set+set=file,file".
function(sumbra_test_fixture_groups module spec out_sets out_groups)
  set(sets "")
  set(file "")
  set(keys "")
  foreach(item IN LISTS spec)
    if(item MATCHES "\\.cc$")
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${item})
        message(FATAL_ERROR "${module}: TEST_FIXTURES names ${item}, which does not exist")
      endif()
      set(file ${item})
      list(APPEND keys ${file})
      set(sets_of_${file} "")
    elseif(file STREQUAL "")
      message(FATAL_ERROR "${module}: TEST_FIXTURES must start with a test file, not ${item}")
    else()
      list(APPEND sets_of_${file} ${item})
      list(APPEND sets ${item})
    endif()
  endforeach()
  set(groups "")
  foreach(file IN LISTS keys)
    list(SORT sets_of_${file})
    string(JOIN "+" key ${sets_of_${file}})
    if(NOT DEFINED files_of_${key})
      list(APPEND groups ${key})
    endif()
    list(APPEND files_of_${key} ${file})
  endforeach()
  set(result "")
  foreach(key IN LISTS groups)
    string(JOIN "," files ${files_of_${key}})
    list(APPEND result "${key}=${files}")
  endforeach()
  list(REMOVE_DUPLICATES sets)
  set(${out_sets} ${sets} PARENT_SCOPE)
  set(${out_groups} ${result} PARENT_SCOPE)
endfunction()

# The GoogleTest patterns of the suites defined in test files (plain,
# parameterized and typed suites).
function(sumbra_suite_names files out)
  set(suites "")
  foreach(f IN LISTS files)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${f} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(l IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${l}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

function(sumbra_suite_filter files out)
  sumbra_suite_names("${files}" suites)
  set(patterns "")
  foreach(suite IN LISTS suites)
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  set(${out} ${patterns} PARENT_SCOPE)
endfunction()

# sumbra_test_labels(name tests out)
#   The labels a module's test cases carry beside the module's own, so that a
#   group can be run on its own (`ctest -L lan`): `<name>.<folder>` for the
#   files of a domain folder (features.remote), and `lan` for the files that
#   make network namespaces and run real programs or fakes there. out gets
#   "label=regex" items; the regex matches the names of those files' cases.
function(sumbra_test_labels name tests out)
  set(labelled "")
  foreach(f IN LISTS tests)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
    get_filename_component(dir ${rel} DIRECTORY)
    set(labels "")
    if(dir)
      list(APPEND labels ${name}.${dir})
    endif()
    file(STRINGS ${f} lan REGEX "#include \"(tests/support/(netns|icecast)\\.h|.*_lan_testutil\\.h)\"")
    if(lan)
      list(APPEND labels lan)
    endif()
    if(NOT labels)
      continue()
    endif()
    sumbra_suite_names(${rel} suites)
    if(NOT suites)
      continue()
    endif()
    list(JOIN suites "|" alt)
    foreach(label IN LISTS labels)
      list(APPEND labelled "${label}=^([A-Za-z0-9_]+/)?(${alt})[./]")
    endforeach()
  endforeach()
  set(${out} ${labelled} PARENT_SCOPE)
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

# sumbra_real_world(out patterns...)
#   The real-world files beside the project that match the patterns (globs
#   below SUMBRA_SHARED_FIXTURES), for a fuzz target's corpus. Where they are
#   not all there (tests/real-world-files.sha256 names them), their folder
#   itself: the replay that gets it then says it ran without them.
function(sumbra_real_world out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/tests/real-world-files.sha256 listed)
  set(present ${listed})
  foreach(line IN LISTS listed)
    string(REGEX REPLACE "^[0-9a-f]+  " "" name "${line}")
    if(NOT EXISTS ${SUMBRA_SHARED_FIXTURES}/taglib/${name})
      set(present "")
      break()
    endif()
  endforeach()
  if(NOT present)
    set(${out} ${SUMBRA_SHARED_FIXTURES}/taglib PARENT_SCOPE)
    return()
  endif()
  set(files "")
  foreach(pattern IN LISTS ARGN)
    file(GLOB found ${SUMBRA_SHARED_FIXTURES}/${pattern})
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# sumbra_fixtures(NAME name SCRIPT path [INPUTS files...])
#   A CTest setup step making test media into ${PROJECT_BINARY_DIR}/fixtures/<name>
#   with tests/support/make-fixtures.sh, which runs the script again whenever
#   the SHA-256 of the script and of its INPUTS differs from the set's stamp;
#   tests name the set in TEST_FIXTURES.
function(sumbra_fixtures)
  cmake_parse_arguments(X "" "NAME;SCRIPT" "INPUTS" ${ARGN})
  add_test(NAME fixtures_${X_NAME}
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/make-fixtures.sh
                   ${PROJECT_BINARY_DIR}/fixtures/${X_NAME} ${X_SCRIPT} ${X_INPUTS})
  set_tests_properties(fixtures_${X_NAME} PROPERTIES FIXTURES_SETUP ${X_NAME} LABELS fixtures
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
