# Delay-import libraries for the Windows build. The system loads the libraries an executable
# imports before its first line runs, and takes every one that is not among its known libraries
# (KnownDLLs) from the executable's own folder first, where a library put beside the agent
# would run with its rights. Each system library listed here gets a delay-import library of
# the same name, made from the mingw import library with dlltool, in a folder that the link
# searches before the toolchain's: every `-l<name>` of the link then resolves to it, and the
# library is loaded on the first call into it, from the system folder alone (the agent's
# delay-load hook, src/platform/win32/agent_process.cpp).
#
#   tarnwick_delay_import_libraries(<out folder> <name>...)

function(tarnwick_delay_import_libraries out_dir)
  find_program(TARNWICK_DLLTOOL ${TARNWICK_MINGW_TRIPLE}-dlltool REQUIRED)
  find_program(TARNWICK_NM ${TARNWICK_MINGW_TRIPLE}-nm REQUIRED)
  file(MAKE_DIRECTORY ${out_dir})
  foreach(name IN LISTS ARGN)
    find_library(TARNWICK_IMPORT_LIB_${name} NAMES lib${name}.a REQUIRED NO_CACHE)
    set(import ${TARNWICK_IMPORT_LIB_${name}})
    set(delay ${out_dir}/lib${name}.a)
    if(EXISTS ${delay} AND NOT ${import} IS_NEWER_THAN ${delay} AND
       NOT ${CMAKE_CURRENT_FUNCTION_LIST_FILE} IS_NEWER_THAN ${delay})
      continue()
    endif()
    # The library's file name as the import library records it ("CRYPT32.dll").
    execute_process(COMMAND ${TARNWICK_DLLTOOL} --identify ${import}
                    OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    # Its functions: the names with a call thunk (T). Data exports have none and cannot be
    # delay-loaded; none of the listed libraries' users needs one.
    execute_process(COMMAND ${TARNWICK_NM} --defined-only ${import}
                    OUTPUT_VARIABLE symbols ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@?$]*" thunks "${symbols}")
    set(exports "")
    foreach(thunk IN LISTS thunks)
      string(REGEX REPLACE "^[0-9a-f]+ T " "" function "${thunk}")
      list(APPEND exports "${function}")
    endforeach()
    list(REMOVE_DUPLICATES exports)
    list(SORT exports)
    if(NOT exports)
      message(FATAL_ERROR "${import} names no function to delay-load")
    endif()
    list(JOIN exports "\n" lines)
    set(def ${out_dir}/${name}.def)
    file(WRITE ${def} "LIBRARY \"${dll}\"\nEXPORTS\n${lines}\n")
    execute_process(COMMAND ${TARNWICK_DLLTOOL} --input-def ${def} --dllname ${dll}
                            --output-delaylib ${delay}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endfunction()
