# Fails when a header above platform/ includes an operating-system header:
# platform/ is the only folder that talks to the system, and what it needs of
# the system stays in its .cpp files. Run as a test:
#   cmake -DROOT=<source root> -P cmake/CheckSystemHeaders.cmake
file(GLOB_RECURSE headers RELATIVE ${ROOT} ${ROOT}/include/*
  ${ROOT}/foundation/*.h ${ROOT}/protocol/*.h ${ROOT}/store/*.h
  ${ROOT}/client/*.h ${ROOT}/chat/*.h ${ROOT}/social/*.h ${ROOT}/facade/*.h)
set(system_header "^[ \t]*#[ \t]*include[ \t]*<((sys|netinet|arpa|net|linux|asm|bits)/|(unistd|fcntl|dirent|poll|pthread|signal|netdb|dlfcn|termios|sched|syslog|pwd|grp|ifaddrs|semaphore|windows|winsock2|ws2tcpip)\\.h>)")
set(found "")
foreach(header ${headers})
  file(STRINGS ${ROOT}/${header} lines REGEX "${system_header}")
  foreach(line ${lines})
    string(APPEND found "\n  ${header}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "system headers included above platform/:${found}")
endif()
