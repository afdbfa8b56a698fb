# The browser's module and its page, for the web preset (emscripten):
#   cmake --workflow --preset web  ->  build/web/site/ (the static files) and build/web/vt2patch-web.zip
#
# The module, vt2patch-core.mjs and its .wasm, is the same core as the console program's, with the
# browser's entry, and its platform (the POSIX calls, and its waits and reads of
# src/platform/platform_browser.cc). It is an ES module that the page's script loads in a worker,
# where the two picked files are mounted read-only (emscripten's WORKERFS reads them a slice at a
# time, never whole). 64-bit values cross into JavaScript as BigInt (the image's offsets); memory
# grows as the patch needs, up to emscripten's default of 2 GiB, so that pointers stay below 2^31.
add_executable(vt2patch_web src/browser/browser_run.cc src/browser/browser_diff.cc)
set_target_properties(vt2patch_web PROPERTIES OUTPUT_NAME vt2patch-core SUFFIX ".mjs")
target_link_libraries(vt2patch_web PRIVATE vt2_core vt2_warnings)
target_link_options(vt2patch_web PRIVATE
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createVt2PatchCore -sENVIRONMENT=worker
  -sWASM_BIGINT=1 -sALLOW_MEMORY_GROWTH=1 -sFORCE_FILESYSTEM=1 -lworkerfs.js
  "-sEXPORTED_RUNTIME_METHODS=['ccall','FS']")

set(VT2_WEB_SITE "${CMAKE_CURRENT_BINARY_DIR}/site")
set(VT2_WEB_PAGE_FILES index.html vt2patch.js vt2patch-make.js vt2patch-texts.js vt2patch-worker.js vt2patch-copies.js
    vt2patch.css sw.js manifest.webmanifest favicon.svg README.txt)
set(VT2_WEB_SITE_FILES)
foreach(file ${VT2_WEB_PAGE_FILES})
  configure_file("${PROJECT_SOURCE_DIR}/web/${file}" "${VT2_WEB_SITE}/${file}" @ONLY)
  list(APPEND VT2_WEB_SITE_FILES "${VT2_WEB_SITE}/${file}")
endforeach()
# The codes the core's calls give (PLAN_*, COPY_*, MAKE_*), as the page's worker imports them: read
# from the core's headers, so that they are written in one place. A header without them fails the build.
set(VT2_BROWSER_HEADERS "${PROJECT_SOURCE_DIR}/src/browser/browser_run.h"
    "${PROJECT_SOURCE_DIR}/src/browser/browser_diff.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VT2_BROWSER_HEADERS})
set(VT2_CODES_TEXT "// The codes of the core's calls, from src/browser/*.h (made by the build).\n")
foreach(header ${VT2_BROWSER_HEADERS})
  file(STRINGS "${header}" VT2_BROWSER_CODES REGEX "^  (PLAN|COPY|MAKE)_[A-Z_]+ = [0-9]+")
  if(NOT VT2_BROWSER_CODES)
    message(FATAL_ERROR "${header} names no PLAN_, COPY_ or MAKE_ code")
  endif()
  foreach(line ${VT2_BROWSER_CODES})
    string(REGEX REPLACE "^  ([A-Z_]+) = ([0-9]+).*" "export const \\1 = \\2;\n" code "${line}")
    string(APPEND VT2_CODES_TEXT "${code}")
  endforeach()
endforeach()
file(CONFIGURE OUTPUT "${VT2_WEB_SITE}/vt2patch-codes.js" CONTENT "${VT2_CODES_TEXT}" @ONLY)
list(APPEND VT2_WEB_SITE_FILES "${VT2_WEB_SITE}/vt2patch-codes.js")
add_custom_command(
  OUTPUT "${VT2_WEB_SITE}/vt2patch-core.mjs" "${VT2_WEB_SITE}/vt2patch-core.wasm"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:vt2patch_web>" "$<TARGET_FILE_DIR:vt2patch_web>/vt2patch-core.wasm"
          "${VT2_WEB_SITE}/"
  DEPENDS vt2patch_web
  COMMENT "Laying out the page in ${VT2_WEB_SITE}")
# The release's zip of the site, one folder named as the Windows zip is.
set(VT2_WEB_ZIP "${CMAKE_CURRENT_BINARY_DIR}/vt2patch-web.zip")
add_custom_command(
  OUTPUT "${VT2_WEB_ZIP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${CMAKE_CURRENT_BINARY_DIR}/zip"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${VT2_WEB_SITE}" "${CMAKE_CURRENT_BINARY_DIR}/zip/vt2patch-web"
  COMMAND ${CMAKE_COMMAND} -E chdir "${CMAKE_CURRENT_BINARY_DIR}/zip" ${CMAKE_COMMAND} -E tar cf "${VT2_WEB_ZIP}"
          --format=zip vt2patch-web
  DEPENDS "${VT2_WEB_SITE}/vt2patch-core.mjs" "${VT2_WEB_SITE}/vt2patch-core.wasm" ${VT2_WEB_SITE_FILES}
  COMMENT "Packing ${VT2_WEB_ZIP}")
add_custom_target(vt2patch_web_site ALL DEPENDS "${VT2_WEB_ZIP}")
