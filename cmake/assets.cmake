# The page and the program's pictures are compiled into tuvra_core. Every file
# under dist/ is embedded under its path; the page fonts come from the npm
# packages that ./dev installs. Adding, removing or changing a file re-runs
# the embedding on the next build.

add_executable(tuvra_embed_assets tools/embed_assets/main.cpp)
pkg_check_modules(TUVRA_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(tuvra_embed_assets PRIVATE PkgConfig::TUVRA_BROTLIENC)

file(GLOB_RECURSE TUVRA_DIST_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
  RELATIVE ${CMAKE_SOURCE_DIR}/dist ${CMAKE_SOURCE_DIR}/dist/*)
set(page_args "")
set(page_deps "")
foreach(rel IN LISTS TUVRA_DIST_FILES)
  if(rel MATCHES "(^|/)\\.")
    continue()
  endif()
  list(APPEND page_args "/${rel}=${CMAKE_SOURCE_DIR}/dist/${rel}")
  list(APPEND page_deps ${CMAKE_SOURCE_DIR}/dist/${rel})
endforeach()

# Each weight comes as two files: Basic Latin with Latin-1, and Latin
# Extended (the Turkish ğ, ş, ı, İ live there); the page's @font-face rules
# pick them by unicode-range.
set(fontsource ${CMAKE_SOURCE_DIR}/node_modules/@fontsource)
set(TUVRA_FONTS
  "IBMPlexSans-Regular|ibm-plex-sans/files/ibm-plex-sans-latin-400-normal.woff2|ibm-plex-sans/files/ibm-plex-sans-latin-ext-400-normal.woff2"
  "IBMPlexSans-SemiBold|ibm-plex-sans/files/ibm-plex-sans-latin-600-normal.woff2|ibm-plex-sans/files/ibm-plex-sans-latin-ext-600-normal.woff2"
  "IBMPlexMono-Regular|ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2|ibm-plex-mono/files/ibm-plex-mono-latin-ext-400-normal.woff2"
  "IBMPlexMono-Medium|ibm-plex-mono/files/ibm-plex-mono-latin-500-normal.woff2|ibm-plex-mono/files/ibm-plex-mono-latin-ext-500-normal.woff2")
foreach(font IN LISTS TUVRA_FONTS)
  string(REPLACE "|" ";" parts "${font}")
  list(GET parts 0 name)
  list(GET parts 1 latin)
  list(GET parts 2 latin_ext)
  foreach(pair "${name}|${latin}" "${name}-LatinExt|${latin_ext}")
    string(REPLACE "|" ";" p "${pair}")
    list(GET p 0 out_name)
    list(GET p 1 src)
    if(NOT EXISTS ${fontsource}/${src})
      message(FATAL_ERROR "Page font ${fontsource}/${src} is missing: run ./dev build, which installs the npm packages")
    endif()
    list(APPEND page_args "/fonts/${out_name}.woff2=${fontsource}/${src}")
    list(APPEND page_deps ${fontsource}/${src})
  endforeach()
endforeach()

set(gen_dir ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${gen_dir})
add_custom_command(
  OUTPUT ${gen_dir}/embedded_page.cpp
  COMMAND tuvra_embed_assets ${gen_dir}/embedded_page.cpp page_files ${page_args}
  DEPENDS tuvra_embed_assets ${page_deps}
  COMMENT "Embedding the page"
  VERBATIM)

set(icon_dir ${CMAKE_SOURCE_DIR}/src/shell/icons)
add_custom_command(
  OUTPUT ${gen_dir}/embedded_resources.cpp
  COMMAND tuvra_embed_assets ${gen_dir}/embedded_resources.cpp program_resources
    /tray.png=${icon_dir}/tray.png /window-icon.rgba=${icon_dir}/window-icon.rgba
  DEPENDS tuvra_embed_assets ${icon_dir}/tray.png ${icon_dir}/window-icon.rgba
  COMMENT "Embedding the program's pictures"
  VERBATIM)

# A library of their own, whose objects tuvra_core takes in: a target with
# commands that make its sources waits for all its dependencies to be built
# before compiling any file, which held every file of tuvra_core back until
# tuvra_base was linked.
add_library(tuvra_assets OBJECT ${gen_dir}/embedded_page.cpp ${gen_dir}/embedded_resources.cpp)
target_include_directories(tuvra_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_sources(tuvra_core PRIVATE $<TARGET_OBJECTS:tuvra_assets>)
