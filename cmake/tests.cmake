# Every file tests/<label>/<name>.cpp holds the tests of one CTest test,
# <label>.<name>, carrying the label of its folder; files whose name starts with
# "rt_" are the runtime's own tests and carry the label "rt" too. All files of
# a label are linked into one program, tests_<label>, so that the large
# libraries are linked once per label; CTest runs each file's tests in a
# process of their own (tests_<label> --file=<name>, see
# tests/support/programs/test_main.cpp). Set-up that changes the whole
# process is registered with TUVRA_FILE_ENVIRONMENT (support/file_environment.hpp),
# never with AddGlobalTestEnvironment, so that it runs only for its own file.
# A file may set its own time-out in a first-line comment: "// ctest-timeout: 300".
find_package(GTest REQUIRED)

file(GLOB TUVRA_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/*.cpp)
if(TUVRA_SUPPORT_SOURCES AND NOT TUVRA_BASE_ONLY)
  if(TUVRA_SANITIZE)
    # Only the unit tests run sanitized: build the fixtures they include,
    # followed through the fixtures' own includes, and no others.
    file(GLOB wanted CONFIGURE_DEPENDS tests/unit/*.cpp)
    set(needed "")
    while(wanted)
      list(POP_FRONT wanted file)
      file(STRINGS ${file} includes REGEX "^#include \"support/[a-z0-9_]+\\.hpp\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"support/([a-z0-9_]+)\\.hpp\".*" "\\1" stem "${line}")
        if(NOT stem IN_LIST needed)
          list(APPEND needed ${stem})
          foreach(part hpp cpp)
            if(EXISTS ${CMAKE_SOURCE_DIR}/tests/support/${stem}.${part})
              list(APPEND wanted ${CMAKE_SOURCE_DIR}/tests/support/${stem}.${part})
            endif()
          endforeach()
        endif()
      endforeach()
    endwhile()
    set(all_support ${TUVRA_SUPPORT_SOURCES})
    set(TUVRA_SUPPORT_SOURCES "")
    foreach(src IN LISTS all_support)
      get_filename_component(stem ${src} NAME_WE)
      if(stem IN_LIST needed)
        list(APPEND TUVRA_SUPPORT_SOURCES ${src})
      endif()
    endforeach()
  endif()
  add_library(tuvra_test_support STATIC ${TUVRA_SUPPORT_SOURCES})
  target_link_libraries(tuvra_test_support PUBLIC tuvra_core GTest::gtest GTest::gmock)
  # A folder whose disk hangs, served by the tests themselves.
  pkg_check_modules(TUVRA_FUSE REQUIRED IMPORTED_TARGET fuse3)
  target_link_libraries(tuvra_test_support PRIVATE PkgConfig::TUVRA_FUSE)
  target_include_directories(tuvra_test_support PUBLIC tests)
  # The desktop program's stand-in that the screen helper's tests run as a client.
  add_executable(helper_test_client tests/support/programs/helper_test_client.cpp)
  target_link_libraries(helper_test_client PRIVATE tuvra_test_support)
endif()

add_custom_target(tests_rt)
# What a test file includes to have set-up registered for it by name.
set(registering "TUVRA_FILE_ENVIRONMENT")
file(GLOB support_headers CONFIGURE_DEPENDS tests/support/*.hpp)
foreach(header IN LISTS support_headers)
  file(STRINGS ${header} text REGEX "TUVRA_FILE_ENVIRONMENT")
  if(text)
    get_filename_component(stem ${header} NAME)
    string(APPEND registering "|\"support/${stem}\"")
  endif()
endforeach()
foreach(label IN LISTS TUVRA_TEST_DIRS)
  file(GLOB test_sources CONFIGURE_DEPENDS tests/${label}/*.cpp)
  if(TUVRA_BASE_ONLY)
    list(FILTER test_sources INCLUDE REGEX "/rt_[^/]*\\.cpp$")
  endif()
  if(NOT test_sources)
    continue()
  endif()
  set(target tests_${label})
  add_executable(${target} tests/support/programs/test_main.cpp ${test_sources})
  target_include_directories(${target} PRIVATE tests)
  if(TUVRA_SANITIZE)
    # Batches here too (see the libraries'), but a file whose set-up is
    # registered for it by name compiles alone: in a batch, the name the
    # compiler gives is the batch's.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
  if(TUVRA_BASE_ONLY)
    target_link_libraries(${target} PRIVATE tuvra_base GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE tuvra_test_support)
  endif()

  # The screen helper's tests: its library, its executable and the client stand-in.
  # The two programs are wanted by the link, not by the compiles: as a target
  # dependency they held every test file of the label back until the test
  # fixtures' library was linked.
  set(helper_tests ${test_sources})
  list(FILTER helper_tests INCLUDE REGEX "/helper_[^/]*\\.cpp$")
  if(helper_tests AND TARGET morvik_vodar_davezevo_core)
    target_link_libraries(${target} PRIVATE morvik_vodar_davezevo_core)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
      $<TARGET_FILE:morvik_vodar_davezevo> $<TARGET_FILE:helper_test_client>)
  endif()

  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    file(STRINGS ${src} text REGEX "AddGlobalTestEnvironment")
    if(text)
      message(FATAL_ERROR "${src}: register process-wide set-up with TUVRA_FILE_ENVIRONMENT "
                          "(support/file_environment.hpp): the file shares its program with the other "
                          "tests of its label")
    endif()
    if(TUVRA_SANITIZE)
      file(STRINGS ${src} registers REGEX "${registering}")
      if(registers)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
    set(labels ${label})
    if(name MATCHES "^rt_")
      list(APPEND labels rt)
      add_dependencies(tests_rt ${target})
    endif()
    add_test(NAME ${label}.${name} COMMAND ${target} --file=${name} --gtest_color=no)
    file(STRINGS ${src} first_line LIMIT_COUNT 1)
    set(test_timeout 120)
    if(first_line MATCHES "ctest-timeout: *([0-9]+)")
      set(test_timeout ${CMAKE_MATCH_1})
    endif()
    # A file whose every test skipped is reported as skipped (test_main.cpp);
    # every file's skipped tests, with their reasons, go to its report, which
    # ./dev shows after the run.
    set_tests_properties(${label}.${name} PROPERTIES LABELS "${labels}" TIMEOUT ${test_timeout}
      SKIP_RETURN_CODE 77
      ENVIRONMENT "TUVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR};TUVRA_BINARY_DIR=${CMAKE_BINARY_DIR};TUVRA_SKIP_REPORT=${CMAKE_BINARY_DIR}/test-skips/${label}.${name}.txt")
  endforeach()
endforeach()
