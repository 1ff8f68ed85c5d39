# Embeds core/functor/gpu_integration.cuh into the core library: at build time
# the header's bytes become a generated source defining
# kestro::core::functor::gpu_integration_header(), which the GPU module cache
# writes byte for byte beside each kernel. Editing the header regenerates it.
#
# Run as a script (cmake -DINPUT=... -DOUTPUT=... -P KestroGpuHeader.cmake) it
# does the conversion; included from the project it registers the step.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" _hex HEX)
  file(SIZE "${INPUT}" _size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n  " _bytes "${_bytes}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from core/functor/gpu_integration.cuh; do not edit.\n"
    "#include <string_view>\n\n"
    "#include \"core/functor/gpu_jit_cache.hpp\"\n\n"
    "namespace kestro::core::functor {\n"
    "namespace {\n"
    "constexpr char header_bytes[${_size} + 1] = {\n  ${_bytes}'\\0'};\n"
    "} // namespace\n\n"
    "std::string_view gpu_integration_header() { return {header_bytes, ${_size}}; }\n\n"
    "} // namespace kestro::core::functor\n")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(_kestro_gpu_header_in "${CMAKE_CURRENT_SOURCE_DIR}/core/functor/gpu_integration.cuh")
set(_kestro_gpu_header_out "${CMAKE_CURRENT_BINARY_DIR}/generated/gpu_integration_header.cpp")
add_custom_command(
  OUTPUT "${_kestro_gpu_header_out}"
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_kestro_gpu_header_in} -DOUTPUT=${_kestro_gpu_header_out}
          -P "${CMAKE_CURRENT_LIST_DIR}/KestroGpuHeader.cmake"
  DEPENDS "${_kestro_gpu_header_in}" "${CMAKE_CURRENT_LIST_DIR}/KestroGpuHeader.cmake"
  COMMENT "Embedding gpu_integration.cuh"
  VERBATIM)
target_sources(kestro_core PRIVATE "${_kestro_gpu_header_out}")
