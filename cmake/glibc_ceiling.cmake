# The Linux release's guard on the glibc its programs need: installing (and so packing) a program
# stops when one of its glibc symbol versions is newer than VT2_LINUX_GLIBC, the one the players'
# readme names.
#
#   vt2_install_glibc_ceiling(<target>)          at configure time, with VT2_LINUX_PACKAGE
#   vt2_check_glibc_ceiling(<file> <objdump> <newest allowed>)   at install time

function(vt2_check_glibc_ceiling file objdump ceiling)
  execute_process(COMMAND "${objdump}" -T "${file}" OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Unable to read the dynamic symbols of ${file}")
  endif()
  string(REGEX MATCHALL "GLIBC_[0-9][0-9.]*" versions "${symbols}")
  set(newest "")
  foreach(version IN LISTS versions)
    string(SUBSTRING "${version}" 6 -1 version)
    if(newest STREQUAL "" OR version VERSION_GREATER newest)
      set(newest "${version}")
    endif()
  endforeach()
  if(newest VERSION_GREATER ceiling)
    message(FATAL_ERROR "${file} needs glibc ${newest}, newer than the readme's ${ceiling}: "
                        "build the Linux release with packaging/linux_release.sh (Debian 11)")
  endif()
endfunction()

function(vt2_install_glibc_ceiling target)
  install(CODE "include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/glibc_ceiling.cmake\")
vt2_check_glibc_ceiling(\"$<TARGET_FILE:${target}>\" \"${CMAKE_OBJDUMP}\" \"${VT2_LINUX_GLIBC}\")")
endfunction()
