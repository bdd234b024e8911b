# Helpers that keep the per-folder CMake files short.
#
# The shared headers
#   include/kova/ holds the few headers every component may use: the result
#   codes (kova/op_ret.h), the media records (kova/media_types.h) and the
#   byte-order loads and stores of the wire and file codecs
#   (kova/byte_order.h). kova::headers is their header-only interface
#   target; every kova_add_library links it, and a tool or test built from
#   sources alone links it itself.
add_library(kova_headers INTERFACE)
target_include_directories(kova_headers INTERFACE ${PROJECT_SOURCE_DIR}/include)
add_library(kova::headers ALIAS kova_headers)
#
# Components and their boundary
#   A component is a folder under a subsystem (kova_base/kv_store, mi/venc,
#   kova_p2p_sdk, ...). Its public headers live in <component>/include/, its
#   sources and private headers in <component>/src/ (the transport keeps
#   them in one folder per protocol, kova_p2p_sdk/<folder>/). Other
#   components, the tools and the application include only public headers;
#   scripts/check-boundaries refuses anything else.
#
# kova_add_library(NAME DIRS d1 [d2 ...] [LINKS ...] [EXCLUDE_REGEX re])
#   A static library made of every .c/.cc/.cpp under the given folders
#   (folders named test/tests/tools/bench are skipped), so a component adds
#   files without editing CMake. Every folder named include/ under them is a
#   PUBLIC include directory; every other folder that holds a header is
#   PRIVATE to the library.
#
#   It also makes NAME_test_hooks, an INTERFACE target that links NAME and
#   adds its private header folders. Tests reach a component's private
#   headers (internal records, *_test_hooks.h) only through it:
#   kova_add_gtest links LIB_test_hooks for every LIB in its LINKS that has
#   one (a test's helper program made with add_executable links it itself,
#   as tests/p2p's peers do). A tool or benchmark may link it only to include a *_test_hooks.h
#   header; libraries never link it. A pure codec that another component
#   or a tool uses (frame, packet, checksum codecs) is a public call: its
#   header goes in the component's include/. A codec only the component
#   itself uses stays private; its tests reach it through LIB_test_hooks
#   and its fuzzers (fuzz/, built apart by clang) name the src/ folder.
function(kova_add_library name)
  cmake_parse_arguments(A "" "EXCLUDE_REGEX" "DIRS;LINKS" ${ARGN})
  set(srcs)
  set(pub)
  set(priv)
  foreach(d IN LISTS A_DIRS)
    if(NOT IS_ABSOLUTE "${d}")
      set(d "${CMAKE_CURRENT_SOURCE_DIR}/${d}")
    endif()
    if(NOT EXISTS "${d}")
      continue()
    endif()
    # Folders are skipped by their names under d, not by the folders above
    # the source tree (a clone kept under ~/bench/ builds too).
    file(GLOB_RECURSE s CONFIGURE_DEPENDS RELATIVE "${d}" "${d}/*.c" "${d}/*.cc" "${d}/*.cpp")
    file(GLOB_RECURSE h CONFIGURE_DEPENDS RELATIVE "${d}" "${d}/*.h" "${d}/*.hpp")
    list(FILTER s EXCLUDE REGEX "(^|/)(tests?|tools|bench)/")
    list(FILTER h EXCLUDE REGEX "(^|/)(tests?|tools|bench)/")
    list(TRANSFORM s PREPEND "${d}/")
    list(TRANSFORM h PREPEND "${d}/")
    list(APPEND srcs ${s})
    foreach(f IN LISTS h)
      get_filename_component(hd "${f}" DIRECTORY)
      # A header under an include/ folder is public, named from that folder
      # (include/board/board.h is "board/board.h"); any other is private.
      if(hd MATCHES "^(.*/include)(/.*)?$")
        list(APPEND pub "${CMAKE_MATCH_1}")
      else()
        list(APPEND priv "${hd}")
      endif()
    endforeach()
  endforeach()
  if(A_EXCLUDE_REGEX)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE_REGEX}")
  endif()
  list(REMOVE_DUPLICATES pub)
  list(REMOVE_DUPLICATES priv)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${pub})
    if(priv)
      target_include_directories(${name} PRIVATE ${priv})
    endif()
    target_link_libraries(${name} PUBLIC ${A_LINKS} kova::headers Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${pub})
    target_link_libraries(${name} INTERFACE ${A_LINKS} kova::headers Threads::Threads)
  endif()
  add_library(${name}_test_hooks INTERFACE)
  if(priv)
    target_include_directories(${name}_test_hooks INTERFACE ${priv})
  endif()
  target_link_libraries(${name}_test_hooks INTERFACE ${name})
endfunction()

# The test-hook targets of the given libraries that have one.
function(kova_test_hooks_of out)
  set(r)
  foreach(l IN LISTS ARGN)
    if(TARGET ${l}_test_hooks)
      list(APPEND r ${l}_test_hooks)
    endif()
  endforeach()
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# kova_add_gtest(NAME SOURCES ... [LINKS ...] [LABELS ...] [TSAN] [PER_CASE]
#                [RESOURCE_LOCK lock] [TIMEOUT s])
#   A GoogleTest executable and its CTest test. TSAN marks it for the
#   ThreadSanitizer tree (label "tsan"). The test also links the test-hook
#   target of each library in LINKS, so it may include that library's private
#   headers.
#
#   The executable is one CTest test named NAME that runs all its cases in one
#   process (a sanitizer start-up and the static set-up once per binary, not
#   once per case); on a failure ctest's output shows gtest's list of the
#   failed cases, and a hang shows the case that was running. TIMEOUT is the
#   time a case may take (default 120 s); the test may take that times its
#   number of cases, at most KOVA_GTEST_BINARY_TIMEOUT_MAX seconds (and never
#   less than TIMEOUT). PER_CASE makes one CTest test per case instead
#   (named Suite.Case, found when the binary is built), for a binary whose
#   cases leave process state that the next case would see. Configuring with
#   -DKOVA_GTEST_PER_CASE=ON makes every binary PER_CASE (ctest -R Suite.Case
#   in a development tree).
set(KOVA_GTEST_PER_CASE OFF CACHE BOOL "One CTest test per gtest case instead of one per binary")
set(KOVA_GTEST_BINARY_TIMEOUT_MAX 900 CACHE STRING "Most seconds one gtest binary's CTest test may take")
#
#   The GoogleTest and GoogleMock headers take most of a small test file's
#   compile time; they are compiled once, into the precompiled header of
#   kova_gtest_pch (an executable, so that its code model is the tests'),
#   and every test's C++ files reuse it.
set(KOVA_GTEST_PCH ON CACHE BOOL "Compile the GoogleTest headers once for every test")
function(kova_gtest_pch_target)
  if(TARGET kova_gtest_pch)
    return()
  endif()
  add_executable(kova_gtest_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/common/gtest_pch_main.cc)
  target_link_libraries(kova_gtest_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(kova_gtest_pch PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>" "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>")
endfunction()
function(kova_add_gtest name)
  cmake_parse_arguments(A "TSAN;PER_CASE" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kova_test_hooks_of(hooks ${A_LINKS})
  target_link_libraries(${name} PRIVATE ${A_LINKS} ${hooks} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(KOVA_GTEST_PCH)
    kova_gtest_pch_target()
    target_precompile_headers(${name} REUSE_FROM kova_gtest_pch)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY KOVA_TSAN_TARGETS ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  target_compile_definitions(${name} PRIVATE
    KOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KOVA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The test carries one label: "tsan" for the ThreadSanitizer tree, else
  # the first label given.
  set(props)
  if(A_TSAN)
    list(APPEND props LABELS tsan)
  elseif(labels)
    list(GET labels 0 first_label)
    list(APPEND props LABELS ${first_label})
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_PER_CASE OR KOVA_GTEST_PER_CASE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT ${A_TIMEOUT} ${props})
    return()
  endif()
  # The number of cases the sources define (a parameterised or typed case
  # counts once), for the timeout.
  set(cases 0)
  foreach(s IN LISTS A_SOURCES)
    if(NOT IS_ABSOLUTE "${s}")
      set(s "${CMAKE_CURRENT_SOURCE_DIR}/${s}")
    endif()
    if(EXISTS "${s}")
      file(STRINGS "${s}" defs REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
      list(LENGTH defs n)
      math(EXPR cases "${cases} + ${n}")
    endif()
  endforeach()
  if(cases LESS 1)
    set(cases 1)
  endif()
  math(EXPR timeout "${A_TIMEOUT} * ${cases}")
  if(timeout GREATER KOVA_GTEST_BINARY_TIMEOUT_MAX)
    set(timeout ${KOVA_GTEST_BINARY_TIMEOUT_MAX})
  endif()
  if(timeout LESS A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} ${props})
endfunction()

# kova_add_script_test(NAME COMMAND ... [LABELS ...] [TSAN] [RESOURCE_LOCK lock] [TIMEOUT s])
#   A test that runs a command (a shell or Python test).
function(kova_add_script_test name)
  cmake_parse_arguments(A "TSAN" "TIMEOUT;RESOURCE_LOCK" "COMMAND;LABELS;DEPENDS" ${ARGN})
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "KOVA_SOURCE_DIR=${PROJECT_SOURCE_DIR};KOVA_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_TSAN AND A_DEPENDS)
    set_property(GLOBAL APPEND PROPERTY KOVA_TSAN_TARGETS ${A_DEPENDS})
  endif()
endfunction()

# Add every immediate subfolder of the current folder that has a CMakeLists.txt.
function(kova_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()

# The target the ThreadSanitizer tree builds: every test marked TSAN.
function(kova_finish_tsan_target)
  get_property(t GLOBAL PROPERTY KOVA_TSAN_TARGETS)
  add_custom_target(tsan_tests)
  if(t)
    list(REMOVE_DUPLICATES t)
    add_dependencies(tsan_tests ${t})
  endif()
endfunction()

# kova_test_may_skip(NAME...)
#   The tests exit 77 when a peer, root, network namespaces or a browser
#   are missing, and CTest counts that as skipped; their line "skip: WHY"
#   says what. scripts/test, which installs every package the lists name,
#   fails the run on any skip but one for the machine itself ("skip:
#   kernel: ...", a kernel feature or privilege no package gives), and
#   lists those.
function(kova_test_may_skip)
  set_tests_properties(${ARGN} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
