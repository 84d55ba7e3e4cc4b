# Frame cutting and parsing (alone and with the client's logging), and frame
# writing, beside protobuf alone.
quorlin_add_bench(wire_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/WireBench.cpp LIBS quorlin_client quorlin_protocol)
