# Builds the browser's module (WebAssembly) with Debian's emscripten, package emscripten: the same
# toolchain that emcmake hands to CMake. Used by the "web" preset: cmake --workflow --preset web
#
# Debian's acorn (node-acorn), which emcc's JavaScript optimizer needs, lies in /usr/share/nodejs:
# the preset puts it on NODE_PATH, for a node that does not look there by itself.
find_program(VT2_EMCC emcc REQUIRED)
get_filename_component(VT2_EMCC_REAL "${VT2_EMCC}" REALPATH)
get_filename_component(VT2_EMSCRIPTEN_ROOT "${VT2_EMCC_REAL}" DIRECTORY)
foreach(root "${VT2_EMSCRIPTEN_ROOT}" /usr/share/emscripten)
  if(EXISTS "${root}/cmake/Modules/Platform/Emscripten.cmake")
    include("${root}/cmake/Modules/Platform/Emscripten.cmake")
    return()
  endif()
endforeach()
message(FATAL_ERROR "emscripten's CMake toolchain was not found beside ${VT2_EMCC_REAL} (Debian: emscripten)")
