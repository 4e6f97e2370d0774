# The library's public headers, as they are installed: flat in moravex/, each
# including the others by their file names. The copies for the build tree go
# to ${MORAVEX_HEADER_ROOT}/moravex, so that the examples include them as a
# user of the installed library does.
set(MORAVEX_PUBLIC_HEADERS
  tiff/api/moravex.h
  tiff/tiffimg.h
  tiff/classify.h
  tiff/decode/decode_path.h
  tiff/decode/strip_codec.h   # the reader's codec record, held in the library state
  tiff/decode/modern_layout.h # --decode=all's stored form, held in the library state
  tiff/errors.h
  tiff/ifd.h
  tiff/report.h
  tiff/tags.h
  tiff/values.h
  tiff/write/strip_writer.h
  tiff/write/writer.h)
set(MORAVEX_HEADER_ROOT ${CMAKE_BINARY_DIR}/include)

set(_public_names "")
foreach(header ${MORAVEX_PUBLIC_HEADERS})
  get_filename_component(name ${header} NAME)
  list(APPEND _public_names ${name})
endforeach()

set(MORAVEX_HEADER_COPIES "")
foreach(header ${MORAVEX_PUBLIC_HEADERS})
  set(source ${CMAKE_SOURCE_DIR}/${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  # A public header may include only public ones: the others are not installed.
  string(REGEX MATCHALL "#include \"tiff/[^\"]+\"" includes "${text}")
  foreach(line ${includes})
    string(REGEX REPLACE ".*/([^/\"]+)\"$" "\\1" included "${line}")
    if(NOT included IN_LIST _public_names)
      message(FATAL_ERROR "${header} includes the private header ${line}")
    endif()
  endforeach()
  string(REGEX REPLACE "#include \"tiff/([^\"]+/)?([^/\"]+)\"" "#include \"\\2\"" text "${text}")
  get_filename_component(name ${header} NAME)
  file(GENERATE OUTPUT ${MORAVEX_HEADER_ROOT}/moravex/${name} CONTENT "${text}")
  list(APPEND MORAVEX_HEADER_COPIES ${MORAVEX_HEADER_ROOT}/moravex/${name})
endforeach()

# The library's version, as tiff/tiffimg.h states it (MORAVEX_VERSION, for
# the shared library's name, moravex.pc and the CMake package).
file(STRINGS ${CMAKE_SOURCE_DIR}/tiff/tiffimg.h _version_lines
     REGEX "kLibVersion(Major|Minor|Patch) = [0-9]+;")
foreach(line ${_version_lines})
  if(line MATCHES "kLibVersion(Major|Minor|Patch) = ([0-9]+);")
    set(MORAVEX_VERSION_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
set(MORAVEX_VERSION ${MORAVEX_VERSION_Major}.${MORAVEX_VERSION_Minor}.${MORAVEX_VERSION_Patch})
