# Checks the includes of every source under SOURCE_ROOT (src/) and touches STAMP when they
# keep the rules:
# - a quoted include names its header by its path under src/ ("workbook/cell.hpp"), never
#   relative to the including file, which would find headers past the layers' include views;
# - the bindings include only the bindings' own headers and interop/;
# - a layer with a face for a layer below (FACES, written by src/CMakeLists.txt) includes
#   that layer's headers only through the face.
# Run as: cmake -DSOURCE_ROOT=<src> -DSTAMP=<file> -DFACES=<file> -P include_rules.cmake

cmake_minimum_required(VERSION 3.25)
include(${FACES})

file(GLOB_RECURSE files RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/*.cpp ${SOURCE_ROOT}/*.hpp)
set(faults)
foreach(file IN LISTS files)
  # The faces this file is held to: those of its layer, unless it is the face itself.
  set(faces)
  foreach(index IN LISTS face_indexes)
    if(file IN_LIST face_${index}_files AND NOT file STREQUAL face_${index})
      list(APPEND faces ${index})
    endif()
  endforeach()
  file(STRINGS ${SOURCE_ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    if(included MATCHES "^\\.|/\\.\\.?/" OR NOT EXISTS ${SOURCE_ROOT}/${included})
      list(APPEND faults "src/${file}: \"${included}\" is no path under src/")
    elseif(file MATCHES "^bindings/" AND NOT included MATCHES "^(bindings|interop)/")
      list(APPEND faults "src/${file}: \"${included}\": the bindings include only interop/")
    endif()
    foreach(index IN LISTS faces)
      if(included IN_LIST face_${index}_headers)
        list(APPEND faults
          "src/${file}: \"${included}\": the ${face_${index}_layers} only through ${face_${index}}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "include rules broken:\n${text}")
endif()
file(TOUCH ${STAMP})
