# vt2tool's manual in the release packages: a text of the package's own (how to run the tool there,
# the demo step by step) followed by the README's command reference and its manifest section, so
# that both stay as the README has them.
#
#   vt2_packaged_tool_manual(<template> <output> <separator> <newline style>)
#
# <template> is configured with @VT2_TOOL_REFERENCE@ (and the project's variables) into <output>;
# <separator> is the package's folder separator for the demo's paths ("\\" or "/"), <newline style>
# CRLF or UNIX.
function(vt2_packaged_tool_manual template output separator newline)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/README.md")
  file(READ "${PROJECT_SOURCE_DIR}/README.md" readme)
  set(begin "<!-- From here to its end mark, and the manifest's section, are also the release packages' vt2tool.txt. -->")
  set(end "<!-- The end of what vt2tool.txt holds of this section. -->")
  string(FIND "${readme}" "${begin}" from)
  string(FIND "${readme}" "${end}" to)
  string(FIND "${readme}" "\n### The manifest\n" manifest)
  if(from LESS 0 OR to LESS from OR manifest LESS to)
    message(FATAL_ERROR "README.md lacks the marks of vt2tool's packaged manual, or the manifest's section after them")
  endif()
  string(LENGTH "${begin}" skip)
  math(EXPR from "${from} + ${skip}")
  math(EXPR length "${to} - ${from}")
  string(SUBSTRING "${readme}" ${from} ${length} commands)
  string(SUBSTRING "${readme}" ${manifest} -1 rest)
  string(FIND "${rest}" "\n## " next)
  string(SUBSTRING "${rest}" 0 ${next} manifest_section)
  string(REGEX REPLACE "^\n+" "" commands "${commands}")
  string(REGEX REPLACE "\n+$" "" commands "${commands}")
  string(REGEX REPLACE "^\n+" "" manifest_section "${manifest_section}")
  string(REGEX REPLACE "\n+$" "" manifest_section "${manifest_section}")
  set(reference "${commands}\n\n${manifest_section}")
  string(REPLACE "examples/demo/" "examples${separator}demo${separator}" reference "${reference}")
  # configure_file converts the template's line ends, never those of a value filled in.
  if(newline STREQUAL "CRLF")
    string(REPLACE "\n" "\r\n" reference "${reference}")
  endif()
  set(VT2_TOOL_REFERENCE "${reference}")
  configure_file("${template}" "${output}" @ONLY NEWLINE_STYLE ${newline})
endfunction()
