# Fails when the shell (src/), shellkit's core or its public headers include anything but the
# C++ standard library, their own headers and the libraries they are built with: a system header
# belongs in shellkit/platform/<platform>/, as a toolkit header belongs in a backend.
#   cmake -DROOT=<source tree> [-DSTAMP=<file touched when all is well>] -P check_includes.cmake
set(PORTABLE_DIRS src shellkit/core shellkit/facilities shellkit/include)
# The libraries that core and the shell use besides the standard one.
set(LIBRARY_PREFIXES shellkit/ nlohmann/ brotli/)

set(offences "")
foreach(dir ${PORTABLE_DIRS})
    file(GLOB_RECURSE sources ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.hpp ${ROOT}/${dir}/*.h)
    foreach(source ${sources})
        file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
        file(RELATIVE_PATH shown ${ROOT} ${source})
        foreach(line ${lines})
            if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
                continue()
            endif()
            set(opening ${CMAKE_MATCH_1})
            set(header ${CMAKE_MATCH_2})
            # A standard C++ header (<string>, <cstdio>): no folder, no extension.
            if(NOT header MATCHES "[./]")
                continue()
            endif()
            # The tree's own headers, quoted, and the libraries'.
            if(opening STREQUAL "\"" AND header MATCHES "^[A-Za-z0-9_]+\\.hpp$")
                continue()
            endif()
            set(allowed FALSE)
            foreach(prefix ${LIBRARY_PREFIXES})
                string(FIND "${header}" "${prefix}" at)
                if(at EQUAL 0)
                    set(allowed TRUE)
                endif()
            endforeach()
            if(NOT allowed)
                string(APPEND offences "\n  ${shown}: ${line}")
            endif()
        endforeach()
    endforeach()
endforeach()

if(offences)
    message(FATAL_ERROR
        "src/, shellkit/core, shellkit/facilities and shellkit/include reach the operating system only through "
        "shellkit's platform layer (shellkit/include/shellkit/platform/), yet include:${offences}")
endif()
if(STAMP)
    file(TOUCH ${STAMP})
endif()
