# Third-party dependencies: Debian packages through pkg-config/find_package, and the two
# npm-sourced ones from the cache that scripts/install-deps.sh fills.
if(DEFINED ENV{SONTERRA_DEPS_DIR})
  set(_deps_default "$ENV{SONTERRA_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_deps_default "$ENV{XDG_CACHE_HOME}/sonterra-deps")
else()
  set(_deps_default "$ENV{HOME}/.cache/sonterra-deps")
endif()
set(VELAMOR_DEPS_DIR "${_deps_default}" CACHE PATH "Cache of fetched dependencies")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

# ONNX Runtime 1.29.0 (shared library, soname libonnxruntime.so.1)
set(VELAMOR_ORT_DIR "${VELAMOR_DEPS_DIR}/onnxruntime-1.29.0")
if(NOT EXISTS "${VELAMOR_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${VELAMOR_ORT_DIR}; run scripts/install-deps.sh")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VELAMOR_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${VELAMOR_ORT_DIR}/include")
set(CMAKE_BUILD_RPATH "${VELAMOR_ORT_DIR}/lib")
set(CMAKE_INSTALL_RPATH "${VELAMOR_ORT_DIR}/lib")

# whisper.cpp 1.9.1 with ggml, built here as static libraries; its examples stay out.
set(VELAMOR_WHISPER_DIR "${VELAMOR_DEPS_DIR}/whisper.cpp-1.9.1")
if(NOT EXISTS "${VELAMOR_WHISPER_DIR}/include/whisper.h")
  message(FATAL_ERROR "whisper.cpp not found in ${VELAMOR_WHISPER_DIR}; run scripts/install-deps.sh")
endif()
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE ON CACHE BOOL "" FORCE)

# The compute code gets the flags of whisper.cpp's own Release build whatever our build type:
# at -O2 (RelWithDebInfo) recognition takes about 1.5 times as long. The flags are set in a
# function scope, which the subdirectory inherits, so our own targets keep their build type
# (and its debug info).
function(velamor_add_whisper)
  set(release_c "${CMAKE_C_FLAGS_RELEASE}")
  set(release_cxx "${CMAKE_CXX_FLAGS_RELEASE}")
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_C_FLAGS_${config} "${release_c}")
    set(CMAKE_CXX_FLAGS_${config} "${release_cxx}")
  endforeach()
  add_subdirectory("${VELAMOR_WHISPER_DIR}" "${CMAKE_BINARY_DIR}/third_party/whisper.cpp"
                   EXCLUDE_FROM_ALL SYSTEM)
endfunction()
velamor_add_whisper()
