# Fails when a header above platform/ includes an operating-system header:
# platform/ is the only folder that talks to the system, and what it needs of
# the system stays in its .cpp files. Run as a test:
#   cmake -DROOT=<source root> -P cmake/CheckSystemHeaders.cmake
include(${CMAKE_CURRENT_LIST_DIR}/ForbiddenLines.cmake)
quorlin_fail_on_lines("system headers included above platform/"
  "^[ \t]*#[ \t]*include[ \t]*<((sys|netinet|arpa|net|linux|asm|bits)/|(unistd|fcntl|dirent|poll|pthread|signal|netdb|dlfcn|termios|sched|syslog|pwd|grp|ifaddrs|semaphore|windows|winsock2|ws2tcpip)\\.h>)"
  include/* foundation/*.h protocol/*.h store/*.h client/*.h chat/*.h social/*.h facade/*.h)
