# Checks the includes of every source under SOURCE_ROOT (src/) and touches STAMP when they
# keep the rules:
# - a quoted include names its header by its path under src/ ("workbook/cell.hpp"), never
#   relative to the including file, which would find headers past the layers' include views;
# - the bindings include only the bindings' own headers and interop/.
# Run as: cmake -DSOURCE_ROOT=<src> -DSTAMP=<file> -P include_rules.cmake

# Temporary: the engine headers the bindings still include past interop/ (file, header).
set(bindings_exceptions
  bindings/common/session_guard.hpp calculation/cancellation.hpp
  bindings/python/arguments.hpp calculation/arithmetic_semantics.hpp
  bindings/python/arguments.hpp calculation/options.hpp
  bindings/python/function_catalog.cpp calculation/functions/registry.hpp
  bindings/python/workbook_preview.cpp calculation/session/transaction/transaction.hpp
)

file(GLOB_RECURSE files RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/*.cpp ${SOURCE_ROOT}/*.hpp)
set(faults)
foreach(file IN LISTS files)
  file(STRINGS ${SOURCE_ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    if(included MATCHES "^\\.|/\\.\\.?/" OR NOT EXISTS ${SOURCE_ROOT}/${included})
      list(APPEND faults "src/${file}: \"${included}\" is no path under src/")
    elseif(file MATCHES "^bindings/" AND NOT included MATCHES "^(bindings|interop)/")
      set(allowed FALSE)
      set(pairs ${bindings_exceptions})
      while(pairs)
        list(POP_FRONT pairs exception_file exception_header)
        if(file STREQUAL exception_file AND included STREQUAL exception_header)
          set(allowed TRUE)
        endif()
      endwhile()
      if(NOT allowed)
        list(APPEND faults "src/${file}: \"${included}\": the bindings include only interop/")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "include rules broken:\n${text}")
endif()
file(TOUCH ${STAMP})
