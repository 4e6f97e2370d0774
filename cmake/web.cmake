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
file(GLOB WEB_PLATFORM_OWN CONFIGURE_DEPENDS platform/web/*.cpp)
file(GLOB TIFF_SRC CONFIGURE_DEPENDS tiff/*.cpp tiff/api/*.cpp tiff/decode/*.cpp tiff/write/*.cpp)
# --decode=all needs the codecs of tiff/decode/modern (zlib, libjpeg), which
# the page goes without: platform/web/no_modern_decoders.cpp stands in.
list(FILTER TIFF_SRC EXCLUDE REGEX ".*/tiff/(classify_modern|decode/modern_strip|decode/tile_rows)\\.cpp$")
file(GLOB VIEWER_SRC CONFIGURE_DEPENDS viewer/*.cpp viewer/reduction/*.cpp)
list(FILTER VIEWER_SRC EXCLUDE REGEX ".*/viewer/main\\.cpp$")

add_executable(karuvis_web ${WEB_OS_SHARED} ${WEB_PLATFORM_SHARED} ${WEB_PLATFORM_OWN} ${TIFF_SRC} ${VIEWER_SRC}
               viewer/web/main.cpp)
target_include_directories(karuvis_web PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(karuvis_web PRIVATE KARUVIS_WEB=1)
# Release code without debug info, whatever the build type.
target_compile_options(karuvis_web PRIVATE -O2 -g0)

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
    # Calls through pointers in the per-pixel and per-strip code (the VGA
    # write operation, the decoders) never reach the key poll.
    "-sASYNCIFY_REMOVE=[PlotPixel*,PutRows*,ReadStrip*]"
    -sINITIAL_MEMORY=33554432 -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2147483648
    -sFORCE_FILESYSTEM=1
    "-sEXPORTED_FUNCTIONS=[_main,_KaruvisWebSaveScreen]"
    "-sEXPORTED_RUNTIME_METHODS=[FS,ENV,callMain]")
string(REPLACE ";" " " KARUVIS_WEB_LINK_TEXT "${KARUVIS_WEB_LINK}")
# emcc's JS optimiser needs Debian's acorn, which a node that is not
# Debian's (NodeSource's, nvm's) does not look for.
if(EXISTS /usr/share/nodejs/acorn)
  set_property(TARGET karuvis_web PROPERTY RULE_LAUNCH_LINK
               "${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs")
endif()
set_target_properties(karuvis_web PROPERTIES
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
