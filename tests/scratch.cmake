# Every test writes its files in the build tree (tests/README.md, where
# they run): TMPDIR, which the shell and Python tools and GoogleTest's
# TempDir follow, is this directory, made by a fixture each test needs.
set(test_scratch ${PROJECT_BINARY_DIR}/tests/scratch)
add_test(NAME test_scratch_made COMMAND ${CMAKE_COMMAND} -E make_directory ${test_scratch})
set_tests_properties(test_scratch_made PROPERTIES FIXTURES_SETUP test_scratch)

# tests_in_scratch(): every test the calling directory has added runs with
# TMPDIR the scratch directory, which the fixture makes first, and Python
# writes no bytecode beside the sources it imports. GoogleTest's cases,
# which are found only once the driver is built, are not among them:
# gtest_discover_tests gives them TMPDIR and the fixture itself, and they
# run no Python.
function(tests_in_scratch)
  get_property(tests DIRECTORY PROPERTY TESTS)
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT TMPDIR=${test_scratch}
    PYTHONDONTWRITEBYTECODE=1)
  set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED test_scratch)
endfunction()
