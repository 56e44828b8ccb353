# Checks the hardening that the link of main promises, from the binary itself:
# a position-independent executable, full RELRO (read-only relocations, bound
# at start-up), a non-executable stack, for a static PIE no dynamic loader
# and no shared libraries, and the mark for indirect-branch tracking and
# shadow stacks exactly when the configure-time probe found that this
# toolchain can produce it.
#
#   cmake -DREADELF=<readelf> -DBINARY=<main> -DEXPECT_STATIC_PIE=<bool> -DEXPECT_CET=<bool>
#         -P check_hardening.cmake

foreach(variable READELF BINARY EXPECT_STATIC_PIE EXPECT_CET)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND "${READELF}" --wide --file-header --program-headers --dynamic --notes "${BINARY}"
  OUTPUT_VARIABLE elf RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${BINARY}")
endif()

set(failures "")
macro(expect description regex)
  if(NOT elf MATCHES "${regex}")
    list(APPEND failures "missing: ${description}")
  endif()
endmacro()
macro(expect_no description regex)
  if(elf MATCHES "${regex}")
    list(APPEND failures "present: ${description}")
  endif()
endmacro()

expect("position-independent executable" "Type:[ ]+DYN")
expect("RELRO segment" "\n[ ]+GNU_RELRO ")
expect("bound at start-up (-z now)" "\\(FLAGS_1\\)[^\n]*NOW")
expect("stack segment" "\n[ ]+GNU_STACK ")
expect_no("an executable stack" "\n[ ]+GNU_STACK [^\n]* RWE ")
if(EXPECT_STATIC_PIE)
  expect("PIE flag" "\\(FLAGS_1\\)[^\n]*PIE")
  expect_no("a dynamic loader" "\n[ ]+INTERP ")
  expect_no("shared libraries" "\\(NEEDED\\)")
endif()

if(EXPECT_CET)
  expect("the IBT and SHSTK mark" "x86 feature: IBT, SHSTK")
else()
  expect_no("an IBT or SHSTK mark the toolchain cannot make" "x86 feature: [^\n]*(IBT|SHSTK)")
endif()

if(failures)
  list(JOIN failures "\n  " report)
  message(FATAL_ERROR "${BINARY}:\n  ${report}")
endif()
message(STATUS "${BINARY}: hardened as expected")
