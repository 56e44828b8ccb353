# Checks the hardening that the build promises, read back from the binary
# itself:
# - built for the architecture the build was configured for;
# - a position-independent executable (ELF type DYN with the PIE flag),
#   full RELRO (read-only relocations, bound at start-up) and a
#   non-executable stack, for every build;
# - for a static PIE, no dynamic loader and no shared libraries; and where
#   the build packs its relative relocations (EXPECT_RELR), the RELR tag and
#   no relative relocation left in the RELA table (the IRELATIVE ones of the
#   string functions' selectors stay);
# - code kept apart (-z separate-code): each executable segment starts on a
#   page of its own, past the ELF header, and holds code sections only, no
#   read-only data, headers or unwind tables;
# - main's own code compiled with the stack protector (it calls
#   __stack_chk_fail when the canary has changed; on x86-64 it reads the
#   canary at %fs:0x28) and with its architecture's control-flow protection:
#   on x86-64 -fcf-protection, its first instruction endbr64; on AArch64
#   -mbranch-protection=standard, its first instruction bti c or paciasp
#   (each a landing pad for BTI) and paciasp, which signs the return
#   address, in it. Whether the binary carries the IBT and SHSTK or
#   the BTI and PAC mark is the toolchain's: the linker keeps it only when
#   every object is marked (BUILD.md says where the runtime is).
#
#   cmake -DREADELF=<readelf> -DOBJDUMP=<objdump> -DBINARY=<main>
#         -DARCHITECTURE=<x86_64, aarch64, ...> -DEXPECT_STATIC_PIE=<bool>
#         -DEXPECT_RELR=<bool> -P check_hardening.cmake

foreach(variable READELF OBJDUMP BINARY ARCHITECTURE EXPECT_STATIC_PIE EXPECT_RELR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${READELF}" --wide --file-header --program-headers --dynamic --relocs "${BINARY}"
  OUTPUT_VARIABLE elf RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${BINARY}")
endif()
execute_process(COMMAND "${OBJDUMP}" --disassemble=main --no-show-raw-insn "${BINARY}"
  OUTPUT_VARIABLE main_code RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT main_code MATCHES "<main>:\n")
  message(FATAL_ERROR "${OBJDUMP} cannot disassemble main in ${BINARY}")
endif()

set(failures "")
# Functions, not macros: a macro would substitute the regex into its body
# and so read its escapes a second time, turning \\( into a group.
function(expect description regex)
  if(NOT elf MATCHES "${regex}")
    list(APPEND failures "missing: ${description}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()
function(expect_no description regex)
  if(elf MATCHES "${regex}")
    list(APPEND failures "present: ${description}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

# readelf's names of the machines the build knows by name.
set(machine_x86_64 "Advanced Micro Devices X86-64")
set(machine_aarch64 "AArch64")
if(DEFINED machine_${ARCHITECTURE})
  expect("code for ${ARCHITECTURE} (Machine: ${machine_${ARCHITECTURE}})"
         "\n  Machine:[ ]+${machine_${ARCHITECTURE}}\n")
endif()
expect("position-independent executable (type DYN)" "Type:[ ]+DYN")
expect("PIE flag" "\\(FLAGS_1\\)[^\n]*PIE")
expect("RELRO segment" "\n[ ]+GNU_RELRO ")
expect("bound at start-up (-z now)" "\\(FLAGS_1\\)[^\n]*NOW")
expect("stack segment" "\n[ ]+GNU_STACK ")
expect_no("an executable stack" "\n[ ]+GNU_STACK [^\n]* RWE ")
if(EXPECT_STATIC_PIE)
  expect_no("a dynamic loader" "\n[ ]+INTERP ")
  expect_no("shared libraries" "\\(NEEDED\\)")
endif()
if(EXPECT_RELR)
  expect("DT_RELR, the packed relative relocations" "\\(RELR\\) ")
  # Only the RELA table counts: llvm-readelf lists the packed entries of
  # .relr.dyn as R_X86_64_RELATIVE too. Each table's listing is its heading,
  # a line of column names, then one line per entry up to a blank line.
  string(REGEX MATCH "Relocation section '\\.rela\\.dyn'[^\n]*\n[^\n]*\n([^\n]+\n)*" rela "${elf}")
  # No .rela.dyn at all is no unpacked relocation either. Every
  # architecture names its relative relocation R_<machine>_RELATIVE
  # (R_AARCH64_RELATIVE); the IRELATIVE ones do not match.
  if(rela MATCHES " R_[A-Z0-9_]+_RELATIVE ")
    list(APPEND failures "present: relative relocations left unpacked, as RELA entries")
  endif()
endif()

# Separate code. The program headers are numbered in order, and the section
# to segment mapping lists each one's sections under the same number.
set(hex "0x[0-9a-f]+")
string(REGEX MATCHALL "\n  [A-Z_]+[ ]+${hex} ${hex} ${hex} ${hex} ${hex} [RWE ]+ ${hex}" headers
  "${elf}")
set(segment 0)
set(executable_segments 0)
foreach(header IN LISTS headers)
  if(header MATCHES "^\n  LOAD +0x([0-9a-f]+) +0x([0-9a-f]+) .* ([RWE ]+) 0x[0-9a-f]+$")
    set(offset ${CMAKE_MATCH_1})
    set(address ${CMAKE_MATCH_2})
    set(flags "${CMAKE_MATCH_3}")
  else()
    set(flags "")
  endif()
  if(flags MATCHES "E")
    math(EXPR executable_segments "${executable_segments} + 1")
    math(EXPR offset_in_page "0x${offset} % 4096")
    math(EXPR address_in_page "0x${address} % 4096")
    if(NOT offset_in_page EQUAL 0 OR NOT address_in_page EQUAL 0 OR offset MATCHES "^0+$")
      string(CONCAT failure "separate code: executable segment ${segment} at file offset "
                            "0x${offset}, address 0x${address}, not on a page of its own past "
                            "the ELF header")
      list(APPEND failures "${failure}")
    endif()
    string(LENGTH "${segment}" digits)
    if(digits EQUAL 1)
      set(number "0${segment}")
    else()
      set(number "${segment}")
    endif()
    if(NOT elf MATCHES "\n   ${number}     ([^\n]*)\n")
      list(APPEND failures "separate code: no section list for segment ${segment}")
    else()
      string(REGEX REPLACE " +$" "" sections "${CMAKE_MATCH_1}")
      string(REPLACE " " ";" sections "${sections}")
      foreach(section IN LISTS sections)
        if(NOT section MATCHES
           "^(\\.init|\\.fini|\\.text|\\.plt|\\.plt\\.got|\\.plt\\.sec|\\.iplt|__libc_freeres_fn)$")
          list(APPEND failures "separate code: ${section} in executable segment ${segment}")
        endif()
      endforeach()
    endif()
  endif()
  math(EXPR segment "${segment} + 1")
endforeach()
if(executable_segments EQUAL 0)
  list(APPEND failures "separate code: no executable segment found")
endif()

# main's own code. Under UndefinedBehaviorSanitizer main opens, on x86-64,
# with a jump over 8 bytes of its function-type signature; its first
# instruction comes after them.
string(REGEX MATCH "([0-9a-f]+) <main>:\n" main_start "${main_code}")
math(EXPR main_entry "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
if(main_code MATCHES "<main>:\n +[0-9a-f]+:[ \t]+jmp +[0-9a-f]+ <main\\+0x8>\n")
  math(EXPR main_entry "${main_entry} + 8" OUTPUT_FORMAT HEXADECIMAL)
endif()
string(REGEX REPLACE "^0x" "" main_entry "${main_entry}")
# Each architecture's control-flow protection: its option, the instructions
# main may start with, and the one main must hold somewhere, if any; an
# architecture not named here has none the build promises. On AArch64 main
# starts with its landing pad for BTI, "bti c", or with paciasp, which is
# one too; GCC shrink-wraps the signing past a path that needs no stack
# frame, so paciasp may come later.
set(option_x86_64 "-fcf-protection")
set(first_x86_64 endbr64)
set(option_aarch64 "-mbranch-protection=standard")
set(first_aarch64 "bti c" paciasp)
set(held_aarch64 paciasp)
if(DEFINED option_${ARCHITECTURE})
  set(option "${option_${ARCHITECTURE}}")
  # objdump separates an instruction's operands from it by a tab.
  string(REPLACE " " "[ \t]+" first "${first_${ARCHITECTURE}}")
  string(REPLACE ";" "|" first "${first}")
  if(NOT main_code MATCHES "\n +${main_entry}:[ \t]+(${first})\n")
    list(JOIN first_${ARCHITECTURE} " or " shown)
    list(APPEND failures "missing: ${shown} as main's first instruction (${option})")
  endif()
  set(held "${held_${ARCHITECTURE}}")
  if(held AND NOT main_code MATCHES "\n +[0-9a-f]+:[ \t]+${held}\n")
    list(APPEND failures "missing: ${held} in main, which signs its return address (${option})")
  endif()
endif()
# A branch to __stack_chk_fail, by whatever name the architecture gives
# its call (call, bl, jal, brasl, ...).
if(NOT main_code MATCHES "[ \t,][0-9a-f]+ <__stack_chk_fail(_local)?(@plt)?>"
   OR (ARCHITECTURE STREQUAL "x86_64" AND NOT main_code MATCHES "%fs:0x28"))
  list(APPEND failures
    "missing: the stack protector's canary check in main (-fstack-protector-strong)")
endif()

if(failures)
  list(JOIN failures "\n  " report)
  message(FATAL_ERROR "${BINARY}:\n  ${report}")
endif()
message(STATUS "${BINARY}: hardened as expected")
