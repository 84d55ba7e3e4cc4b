# Memory under floods from the network (items of many tiny parts, pages
# behind a slow listener, received media behind a stalled file store,
# unsolicited pongs), each against its bound. Bob's client stack on the
# bundled local service (the client harness).
if(TARGET quorlin_client_harness)
  quorlin_add_bench(flood_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/FloodBench.cpp LIBS quorlin_facade quorlin_client_harness)
endif()
