# Checks that the link laid out the start-up functions together: the first
# names of the order file that the binary holds in its text section lie at
# the start of that section. Laid out together, the first 20 take about
# 20 KiB; scattered, as without the ordering, they spread over the whole
# text, about 1 MB. So a link that silently stops ordering fails here.
#
#   cmake -DNM=<nm> -DREADELF=<readelf> -DBINARY=<main> -DORDER_FILE=<order.txt>
#         -P check_start_up_order.cmake

foreach(variable NM READELF BINARY ORDER_FILE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(names_checked 20)
set(window 65536)  # bytes from the start of the text section

execute_process(COMMAND "${READELF}" --wide --section-headers "${BINARY}"
  OUTPUT_VARIABLE sections RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT sections MATCHES "\\.text +PROGBITS +([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY}: cannot read its text section")
endif()
math(EXPR text_start "0x${CMAKE_MATCH_1}")
math(EXPR text_end "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")

execute_process(COMMAND "${NM}" --defined-only "${BINARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${BINARY}")
endif()

file(STRINGS "${ORDER_FILE}" names REGEX "^[^#]")
set(found 0)
set(failures "")
foreach(name IN LISTS names)
  string(REGEX REPLACE "([][.*+?^$()|\\\\])" "\\\\\\1" pattern "${name}")
  if(NOT symbols MATCHES "(^|\n)([0-9a-f]+) [TtWi] ${pattern}\n")
    continue()  # not in this binary, or not a function
  endif()
  math(EXPR address "0x${CMAKE_MATCH_2}")
  if(address LESS text_start OR NOT address LESS text_end)
    continue()  # in another section: .init, .fini, or an ifunc's PLT entry
  endif()
  math(EXPR offset "${address} - ${text_start}")
  if(NOT offset LESS window)
    list(APPEND failures "${name} at text + ${offset}")
  endif()
  math(EXPR found "${found} + 1")
  if(found EQUAL names_checked)
    break()
  endif()
endforeach()

if(found LESS names_checked)
  message(FATAL_ERROR "${BINARY} holds only ${found} of the functions ${ORDER_FILE} names in its text")
endif()
if(failures)
  list(JOIN failures "\n  " report)
  message(FATAL_ERROR "${BINARY}: start-up functions not within the first ${window} bytes of the text:\n  ${report}")
endif()
message(STATUS "${BINARY}: the first ${names_checked} start-up functions lie within the first ${window} bytes of the text")
