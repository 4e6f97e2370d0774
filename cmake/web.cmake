# The viewer as a web page: the library and the viewer compiled to WebAssembly,
# with the platform's POSIX-only parts (terminal, signals, libpng, the SDL2
# window) replaced by the small implementations in platform/web/. Built with
#   emcmake cmake -S . -B build-web -DKARUVIS_WEB=ON && cmake --build build-web
# which leaves the page, karuvis.js and karuvis.wasm in build-web/web/.
if(NOT EMSCRIPTEN)
  message(FATAL_ERROR "KARUVIS_WEB needs the emscripten toolchain: run cmake under emcmake")
endif()

# The platform files that also serve the browser; terminal.cpp, the sixel,
# window and libpng backends stay out.
set(WEB_PLATFORM_SHARED backend.cpp backend_none.cpp backend_tiff.cpp keyboard.cpp pc.cpp)
list(TRANSFORM WEB_PLATFORM_SHARED PREPEND ${CMAKE_SOURCE_DIR}/platform/)
# The library's OS services (the browser runtime takes the signal calls and
# never raises them, so the exit hooks run on the normal ways out).
set(WEB_OS_SHARED console.cpp exit_hooks.cpp files.cpp)
list(TRANSFORM WEB_OS_SHARED PREPEND ${CMAKE_SOURCE_DIR}/os/)
# No file maps in the browser: the stub reads every file.
list(APPEND WEB_OS_SHARED ${CMAKE_SOURCE_DIR}/os/web/file_map.cpp)
file(GLOB WEB_PLATFORM_OWN CONFIGURE_DEPENDS platform/web/*.cpp)
file(GLOB TIFF_SRC CONFIGURE_DEPENDS tiff/*.cpp tiff/api/*.cpp tiff/decode/*.cpp tiff/write/*.cpp)
# --decode=all needs the codecs of tiff/decode/modern (zlib, libjpeg), which
# the page goes without: platform/web/no_modern_decoders.cpp stands in.
list(FILTER TIFF_SRC EXCLUDE REGEX ".*/tiff/(classify_modern|decode/modern_strip|decode/tile_rows)\\.cpp$")
# Strips are decoded ahead in the page's Web Workers instead of on threads
# (WebAssembly threads need a cross-origin-isolated page, which file:// is not).
list(FILTER TIFF_SRC EXCLUDE REGEX ".*/tiff/decode/strip_pipeline\\.cpp$")
list(APPEND TIFF_SRC ${CMAKE_SOURCE_DIR}/tiff/decode/web/strip_pipeline.cpp)
file(GLOB VIEWER_SRC CONFIGURE_DEPENDS viewer/*.cpp viewer/reduction/*.cpp)
list(FILTER VIEWER_SRC EXCLUDE REGEX ".*/viewer/main\\.cpp$")

# The library apart, so that its functions can be listed for Asyncify.
add_library(karuvis_web_lib OBJECT ${TIFF_SRC})
add_executable(karuvis_web ${WEB_OS_SHARED} ${WEB_PLATFORM_SHARED} ${WEB_PLATFORM_OWN} ${VIEWER_SRC}
               viewer/web/main.cpp $<TARGET_OBJECTS:karuvis_web_lib>)
foreach(t karuvis_web_lib karuvis_web)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${t} PRIVATE KARUVIS_WEB=1)
  # Release code without debug info, whatever the build type.
  target_compile_options(${t} PRIVATE -O2 -g0)
endforeach()

set(KARUVIS_WEB_ASYNCIFY_LIST ${CMAKE_BINARY_DIR}/asyncify_remove.txt)
add_custom_command(OUTPUT ${KARUVIS_WEB_ASYNCIFY_LIST}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DOBJECTS=$<TARGET_OBJECTS:karuvis_web_lib>"
          -DOUT=${KARUVIS_WEB_ASYNCIFY_LIST} -P ${CMAKE_SOURCE_DIR}/cmake/web_asyncify_list.cmake
  DEPENDS karuvis_web_lib $<TARGET_OBJECTS:karuvis_web_lib> ${CMAKE_SOURCE_DIR}/cmake/web_asyncify_list.cmake
  VERBATIM)
add_custom_target(karuvis_web_asyncify_list DEPENDS ${KARUVIS_WEB_ASYNCIFY_LIST})
add_dependencies(karuvis_web karuvis_web_asyncify_list)

# Memory: 32 MiB at start, growing on demand up to 2 GiB (the image and the
# strip temp file live in the in-memory file system, in the JS heap, beside
# it). Asyncify lets the canvas backend hand the tab back to the browser
# while an image loads (at the key poll), so the page draws live and Escape
# is seen. One
# module instance per run (MODULARIZE) keeps the program's globals fresh;
# EXIT_RUNTIME runs the atexit work (the final frame) and reports the status.
set(KARUVIS_WEB_LINK
    -O2 -g0
    -sMODULARIZE=1 -sEXPORT_NAME=KaruvisModule
    -sENVIRONMENT=web,node
    -sINVOKE_RUN=0 -sEXIT_RUNTIME=1
    -sASYNCIFY=1 -sASYNCIFY_STACK_SIZE=65536
    # The canvas backend's pause, where the program hands the tab back.
    "-sASYNCIFY_IMPORTS=[PagePause]"
    # Calls through pointers in the library and the per-pixel code (the
    # decoders' sinks, the VGA write operation) never reach the key poll.
    -sASYNCIFY_REMOVE=@${KARUVIS_WEB_ASYNCIFY_LIST}
    -sINITIAL_MEMORY=33554432 -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2147483648
    -sFORCE_FILESYSTEM=1
    "-sEXPORTED_FUNCTIONS=[_main,_KaruvisWebSaveScreen,_KaruvisWorkerDecode,_KaruvisWorkerConvert,_malloc,_free]"
    "-sEXPORTED_RUNTIME_METHODS=[FS,ENV,callMain]")
string(REPLACE ";" " " KARUVIS_WEB_LINK_TEXT "${KARUVIS_WEB_LINK}")
set_target_properties(karuvis_web PROPERTIES
  RULE_LAUNCH_LINK "bash ${CMAKE_SOURCE_DIR}/cmake/web_link.sh"
  LINK_DEPENDS ${KARUVIS_WEB_ASYNCIFY_LIST}
  OUTPUT_NAME karuvis SUFFIX ".js"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web
  LINK_FLAGS "${KARUVIS_WEB_LINK_TEXT}")

find_program(KARUVIS_NODE node REQUIRED)
# The page itself, and the wasm once more as a script: a page opened from
# file:// may not fetch files beside it, but it may load scripts.
file(GLOB WEB_PAGE_FILES CONFIGURE_DEPENDS web/*.html web/*.css web/*.js)
set(WEB_PAGE_OUT)
foreach(f ${WEB_PAGE_FILES})
  get_filename_component(n ${f} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/web/${n}
    COMMAND ${CMAKE_COMMAND} -E copy ${f} ${CMAKE_BINARY_DIR}/web/${n} DEPENDS ${f})
  list(APPEND WEB_PAGE_OUT ${CMAKE_BINARY_DIR}/web/${n})
endforeach()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/web/karuvis-wasm.js
  COMMAND ${KARUVIS_NODE} ${CMAKE_SOURCE_DIR}/cmake/wasm_as_script.js
          ${CMAKE_BINARY_DIR}/web/karuvis.wasm ${CMAKE_BINARY_DIR}/web/karuvis-wasm.js
  DEPENDS karuvis_web ${CMAKE_SOURCE_DIR}/cmake/wasm_as_script.js)
add_custom_target(karuvis_page ALL DEPENDS ${WEB_PAGE_OUT} ${CMAKE_BINARY_DIR}/web/karuvis-wasm.js)
