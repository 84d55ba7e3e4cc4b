# Fails when the README's code sample (the first ```cpp block after "## The
# API in brief") differs from examples/ApiSample.cpp without its leading
# comment lines. Run as a test:
#   cmake -DREADME=<README.md> -DSAMPLE=<ApiSample.cpp> -P CheckReadmeSample.cmake
file(READ ${README} readme)
string(FIND "${readme}" "## The API in brief" section)
if(section EQUAL -1)
  message(FATAL_ERROR "README.md has no \"## The API in brief\" section")
endif()
string(SUBSTRING "${readme}" ${section} -1 readme)
string(FIND "${readme}" "```cpp\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md: no code sample in \"## The API in brief\"")
endif()
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 readme)
string(FIND "${readme}" "```" stop)
string(SUBSTRING "${readme}" 0 ${stop} block)

file(READ ${SAMPLE} sample)
string(REGEX REPLACE "^(//[^\n]*\n)+" "" sample "${sample}")
if(NOT block STREQUAL sample)
  message(FATAL_ERROR "README.md's code sample differs from ${SAMPLE}")
endif()
