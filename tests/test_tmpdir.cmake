# The folder that every test's TMPDIR names (VORN_TEST_TMPDIR): each test keeps its files in a
# folder of its own there and removes it when it ends.
#   cmake -DDIR=<folder> -DMODE=sweep -P test_tmpdir.cmake   empties it before the tests (what a
#                                                            killed test of an earlier run left)
#   cmake -DDIR=<folder> -DMODE=check -P test_tmpdir.cmake   fails, naming them, when the tests
#                                                            left anything there, and removes it
file(GLOB left LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
list(REMOVE_DUPLICATES left)
if(MODE STREQUAL "sweep")
  if(left)
    file(REMOVE_RECURSE ${left})
  endif()
  file(MAKE_DIRECTORY "${DIR}")
elseif(MODE STREQUAL "check")
  if(left)
    string(REPLACE ";" "\n  " names "${left}")
    file(REMOVE_RECURSE ${left})
    message(FATAL_ERROR "tests left files in their temporary folder:\n  ${names}")
  endif()
else()
  message(FATAL_ERROR "MODE must be sweep or check")
endif()
