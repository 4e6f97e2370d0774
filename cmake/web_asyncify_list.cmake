# Writes the web build's list of functions Asyncify leaves alone: every
# function the library defines (the library never calls up into the
# platform, so none of them is ever on the stack when the page takes the tab
# back), and the viewer's per-pixel and per-row plotting, which only writes
# the emulated screen. Left instrumented, the decoders' indirect calls make
# Asyncify save and check state around every call in their inner loops.
#   cmake -DNM=llvm-nm -DOBJECTS=a.o;b.o -DOUT=list.txt -P web_asyncify_list.cmake
execute_process(COMMAND ${NM} --defined-only -C ${OBJECTS}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not list the library's functions")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(names "PlotPixel*" "PutRows*" "ReadStrip*")
foreach(line IN LISTS symbols)
  # "00000c0 T DecodeLzw(StripCodec&)": code symbols; C++ functions have a
  # parameter list (the tables and messages do not).
  if(line MATCHES "^[0-9a-f]+ [TtWw] (.*\\(.*)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(JOIN names "\n" text)
# Rewritten only when it changes, so that an unchanged list does not relink.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL "${text}\n")
  file(WRITE ${OUT} "${text}\n")
endif()
