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

# A static subsystem archive: globbed sources, warnings, public headers.
function(quorlin_add_part target)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT P_SOURCES)
    # A part whose sources are not written yet still links.
    set(P_SOURCES ${CMAKE_BINARY_DIR}/quorlin_library.cpp)
  endif()
  add_library(${target} STATIC ${P_SOURCES})
  target_link_libraries(${target} PUBLIC quorlin_headers ${P_LIBS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  quorlin_warnings(${target})
endfunction()
