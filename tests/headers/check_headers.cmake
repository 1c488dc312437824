# Compiles each header of one folder of src/ alone, with src/ as the only include path, and fails
# when one does not compile or reaches a header that is neither ours nor the platform's (the C++
# standard library and the POSIX headers below). Third-party headers on the compiler's default
# path (nlohmann/json.hpp, alsa/asoundlib.h, fmt …) would compile, so the files a header includes
# are compared with those of the platform instead of relying on a failed #include.
#
#   cmake -DCXX=<compiler> -DPLATFORM=<file> -P check_headers.cmake
#       writes the platform's files to <file>
#   cmake -DCXX=<compiler> -DPLATFORM=<file> -DSOURCE_DIR=<src> -DFOLDER=<folder>
#         -DWORK_DIR=<dir> -DINTERNAL=<folder/header.h,...> -P check_headers.cmake
#       checks the headers of <src>/<folder>
#
# INTERNAL names the headers that wrap a third-party library for their own folder: they are not
# compiled alone, and no file of another folder may include them.
cmake_minimum_required(VERSION 3.25)

set(flags -std=c++20 -fsyntax-only)

# The files a dependency file names, normalised, without the compiled file itself.
function(read_depfile file out)
  file(READ "${file}" text)
  string(REPLACE "\\\n" " " text "${text}")
  string(REGEX REPLACE "^[^:]*:" "" text "${text}")
  string(REGEX MATCHALL "[^ \t\r\n]+" paths "${text}")
  list(REMOVE_AT paths 0)
  set(result "")
  foreach(p IN LISTS paths)
    cmake_path(NORMAL_PATH p)
    list(APPEND result "${p}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED FOLDER)
  # Every header the standard library has, and the POSIX headers we use.
  set(platform_headers
    algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv
    chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
    coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
    cwctype deque exception execution expected filesystem format forward_list fstream functional
    future initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale
    map memory memory_resource mutex new numbers numeric optional ostream queue random ranges
    ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
    stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
    type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
    version
    dlfcn.h errno.h fcntl.h poll.h pthread.h signal.h sys/socket.h sys/stat.h sys/types.h
    sys/wait.h time.h unistd.h)
  set(source "")
  foreach(h IN LISTS platform_headers)
    string(APPEND source "#if __has_include(<${h}>)\n#include <${h}>\n#endif\n")
  endforeach()
  cmake_path(GET PLATFORM PARENT_PATH dir)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${PLATFORM}.cpp" "${source}")
  execute_process(COMMAND "${CXX}" ${flags} -MD -MF "${PLATFORM}.d" "${PLATFORM}.cpp"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the platform's headers do not compile:\n${err}")
  endif()
  read_depfile("${PLATFORM}.d" files)
  list(JOIN files "\n" files)
  file(WRITE "${PLATFORM}" "${files}\n")
  return()
endif()

file(STRINGS "${PLATFORM}" platform_files)
foreach(p IN LISTS platform_files)
  set("platform:${p}" 1)
endforeach()
string(REPLACE "," ";" INTERNAL "${INTERNAL}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(faults "")
set(checked 0)
file(GLOB headers RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${FOLDER}/*.h")
list(SORT headers)
foreach(header IN LISTS headers)
  if(header IN_LIST INTERNAL)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  string(MAKE_C_IDENTIFIER "${header}" stem)
  file(WRITE "${WORK_DIR}/${stem}.cpp" "#include \"${header}\"\n")
  execute_process(
    COMMAND "${CXX}" ${flags} "-I${SOURCE_DIR}" -MD -MF "${WORK_DIR}/${stem}.d"
            "${WORK_DIR}/${stem}.cpp"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(APPEND faults "${header} does not compile alone with src/ as the only include path:\n"
                         "${err}\n")
    continue()
  endif()
  read_depfile("${WORK_DIR}/${stem}.d" files)
  set(foreign "")
  foreach(p IN LISTS files)
    cmake_path(IS_PREFIX SOURCE_DIR "${p}" NORMALIZE ours)
    if(NOT ours AND NOT DEFINED "platform:${p}")
      list(APPEND foreign "${p}")
    endif()
  endforeach()
  if(foreign)
    # The first one is where our code leaves; the rest are what it includes in turn.
    list(GET foreign 0 first)
    list(LENGTH foreign count)
    string(APPEND faults "${header} reaches ${first}, which is neither ours nor the platform's "
                         "(${count} foreign files in all)\n")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no headers to check in ${SOURCE_DIR}/${FOLDER}")
endif()

# The wrappers' insides stay in their folders.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${FOLDER}/*.h"
     "${SOURCE_DIR}/${FOLDER}/*.cpp")
foreach(source IN LISTS sources)
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^#include \"")
  foreach(internal IN LISTS INTERNAL)
    cmake_path(GET internal PARENT_PATH owner)
    if(NOT owner STREQUAL FOLDER AND "#include \"${internal}\"" IN_LIST includes)
      string(APPEND faults "${source} includes ${internal}, which is internal to ${owner}/\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "\n${faults}")
endif()
message(STATUS "${FOLDER}: ${checked} headers compile alone and stay inside src/ and the platform")
