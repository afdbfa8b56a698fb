# The Linux release's glibc guard (cmake/glibc_ceiling.cmake) on a table of symbol listings: each
# case is checked in a child cmake, since a refusal ends the script that makes it.
#
#   cmake -DVT2_WORK=<scratch folder> -P tests/linux/glibc_ceiling_test.cmake
#
# The listings are what objdump -T prints, laid down as files; "cat" stands in for objdump, whose
# -T it takes for "show tabs", which the listings have none of.
if(DEFINED VT2_CASE_LISTING)
  include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/glibc_ceiling.cmake")
  vt2_check_glibc_ceiling("${VT2_CASE_LISTING}" "${VT2_CAT}" "${VT2_CASE_CEILING}")
  return()
endif()

find_program(VT2_CAT cat REQUIRED)
set(line "0000000000000000      DF *UND*  0000000000000000 ")
# name | ceiling | listing, versions separated by blanks | whether it may be installed
set(cases
  "older versions only|2.31|GLIBC_2.2.5 GLIBC_2.14 GLIBC_2.28|yes"
  "the ceiling itself|2.31|GLIBC_2.2.5 GLIBC_2.31|yes"
  "one newer version among older ones|2.31|GLIBC_2.2.5 GLIBC_2.34 GLIBC_2.28|no"
  "newer in its minor number only, read as a number|2.31|GLIBC_2.4 GLIBC_2.36|no"
  "2.4 is older than 2.31, read as a number|2.31|GLIBC_2.4|yes"
  "a private symbol is no version|2.31|GLIBC_PRIVATE GLIBC_2.17|yes"
  "no glibc symbol at all|2.31|CXXABI_1.3|yes"
  "another library's newer version is not glibc's|2.31|GLIBCXX_3.4.30 GLIBC_2.17|yes")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 ceiling)
  list(GET fields 2 versions)
  list(GET fields 3 allowed)
  string(REPLACE " " ";" versions "${versions}")
  set(listing "${VT2_WORK}/listing.txt")
  file(WRITE "${listing}" "program:     file format elf64-x86-64\n\nDYNAMIC SYMBOL TABLE:\n")
  foreach(version IN LISTS versions)
    file(APPEND "${listing}" "${line}(${version}) symbol\n")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DVT2_CASE_LISTING=${listing}" "-DVT2_CASE_CEILING=${ceiling}"
                          "-DVT2_CAT=${VT2_CAT}" -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE said)
  if(allowed AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: refused, though it needs nothing newer than ${ceiling}:\n${said}")
  elseif(NOT allowed AND result EQUAL 0)
    message(SEND_ERROR "${name}: installed, though it needs more than ${ceiling}")
  elseif(NOT allowed AND NOT said MATCHES "packaging/linux_release.sh")
    message(SEND_ERROR "${name}: refused without saying how to build the release:\n${said}")
  endif()
endforeach()
