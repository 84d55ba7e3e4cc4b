include(GNUInstallDirs)

find_program(QUORLIN_CCACHE ccache)
if(QUORLIN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUORLIN_CCACHE})
endif()

if(QUORLIN_SANITIZE)
  string(REPLACE " " "" _quorlin_san "${QUORLIN_SANITIZE}")
  add_compile_options(-fsanitize=${_quorlin_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_quorlin_san})
  if(_quorlin_san MATCHES "undefined")
    # A report must fail the test that triggered it.
    add_compile_options(-fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      add_compile_options(-fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/ubsan-ignore.txt)
    endif()
  endif()
endif()

if(QUORLIN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORLIN_BUILD_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage hooks for the library; only the targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings for the project's own targets (generated code is left alone).
function(quorlin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUORLIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Layering. Project headers are included from the source root
# ("foundation/TQUtils.h"), yet the root is nobody's include directory: with
# it, any part could include any folder. Each part gets instead a directory of
# its own in the build tree, <build>/layers/<part>/, holding a single link,
# named after the part's folder, to that folder; it is the part's public
# include directory. Include directories pass along target_link_libraries, so
# a part sees its own folder and those of the parts it links, and nothing
# else; so does whatever links it (tests, fuzz targets, benchmarks and the
# examples see what they link). A part's LIBS list is thus the whole of what
# its code may include. The layers, each using only those before it:
#   platform < foundation < protocol < store < client < chat < social < facade
# (store needs only platform and foundation). The public API headers in
# include/ come with quorlin_headers, for every part.
function(quorlin_layer_tree target folder)
  set(tree ${CMAKE_BINARY_DIR}/layers/${target})
  if(NOT IS_SYMLINK ${tree}/${folder})
    file(MAKE_DIRECTORY ${tree})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${tree}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${tree}>)
endfunction()

# A static subsystem archive of the calling folder: globbed sources,
# warnings, the public headers and the folder's layer tree.
function(quorlin_add_part target)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT P_SOURCES)
    # A part whose sources are not written yet still links.
    set(P_SOURCES ${CMAKE_BINARY_DIR}/quorlin_library.cpp)
  endif()
  add_library(${target} STATIC ${P_SOURCES})
  target_link_libraries(${target} PUBLIC quorlin_headers ${P_LIBS})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  quorlin_layer_tree(${target} ${folder})
  quorlin_warnings(${target})
endfunction()
