# Compile settings for our own targets (not for third-party code).
set(VELAMOR_SANITIZER_FLAGS "")
if(VELAMOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELAMOR_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Coverage for libFuzzer in all of our code; the fuzz targets add its driver.
  set(VELAMOR_SANITIZE_ADDRESS ON)
  set(VELAMOR_SANITIZE_UNDEFINED ON)
  list(APPEND VELAMOR_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(VELAMOR_SANITIZE_ADDRESS)
  list(APPEND VELAMOR_SANITIZER_FLAGS -fsanitize=address -fno-omit-frame-pointer)
endif()
if(VELAMOR_SANITIZE_UNDEFINED)
  list(APPEND VELAMOR_SANITIZER_FLAGS -fsanitize=undefined -fno-sanitize-recover=undefined)
endif()
if(VELAMOR_SANITIZE_THREAD)
  # A checking build: line tables are all its reports need, and at -O1 with them the tests
  # compile in half the time of -O2 with full debug info. (Later flags win over the build type's.)
  list(APPEND VELAMOR_SANITIZER_FLAGS -fsanitize=thread -O1 -g1)
endif()

# Applies warnings and sanitizers to one of our targets.
function(velamor_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers ${VELAMOR_SANITIZER_FLAGS})
  if(VELAMOR_FATAL_WARNINGS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VELAMOR_SANITIZER_FLAGS)
    target_link_options(${target} PUBLIC ${VELAMOR_SANITIZER_FLAGS})
  endif()
endfunction()

# A static library of ours: velamor_library(name SOURCES ... DEPS ... PRIVATE_DEPS ...)
# DEPS are the libraries whose headers ours include, and reach every user; PRIVATE_DEPS (the
# third-party libraries) are linked without their headers reaching the layers above, so that
# their types stay inside the folder that wraps them.
function(velamor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  velamor_target(${name})
endfunction()
