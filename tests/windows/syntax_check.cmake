# cmake -DCOMPILER=... -DSOURCE_DIR=... -DBINARY_DIR=... -DINCLUDES=a;b -P syntax_check.cmake
if(NOT COMPILER OR NOT EXISTS "${COMPILER}")
  message("SKIPPED: x86_64-w64-mingw32-g++ not found (Debian: g++-mingw-w64-x86-64)")
  return()
endif()

# Build folders and fetched packages are not part of the tree.
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/*_windows.cpp")
set(sources)
foreach(name IN LISTS found)
  if(NOT name MATCHES "^(build|\\.git)/|(^|/)node_modules/" AND
     NOT "${SOURCE_DIR}/${name}" MATCHES "^${BINARY_DIR}/")
    list(APPEND sources "${name}")
  endif()
endforeach()
if(NOT sources)
  message(FATAL_ERROR "no *_windows.cpp files under ${SOURCE_DIR}")
endif()

set(include_flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags -I${dir})
endforeach()

set(failed)
foreach(name IN LISTS sources)
  execute_process(
    COMMAND "${COMPILER}" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
            ${include_flags} "${SOURCE_DIR}/${name}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(status EQUAL 0)
    message("ok      ${name}")
  else()
    message("FAILED  ${name}\n${output}")
    list(APPEND failed "${name}")
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "Windows compile check failed for: ${failed}")
endif()
