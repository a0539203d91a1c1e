# The page tests (label "page"): node's test runner with playwright-core driving
# Debian's chromium against the page in dist/, served from loopback. One CTest
# test runs every tests/page/*.test.js from the source folder. The build
# settings that the page mirrors go in so the tests can compare them.
if(TUVRA_BASE_ONLY OR TUVRA_SANITIZE)
  return()
endif()
find_program(TUVRA_NODE node)
if(NOT TUVRA_NODE)
  # Registered anyway, so that a missing node fails the test instead of hiding it.
  set(TUVRA_NODE node)
endif()
add_test(NAME page.browser COMMAND ${TUVRA_NODE} --test tests/page/ WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(page.browser PROPERTIES LABELS page TIMEOUT 900
  ENVIRONMENT "TUVRA_WEB_HOST=${TUVRA_WEB_HOST};TUVRA_SOURCE_URL=${TUVRA_SOURCE_URL};TUVRA_VERSION=${PROJECT_VERSION};TUVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR};TUVRA_BINARY_DIR=${CMAKE_BINARY_DIR}")
