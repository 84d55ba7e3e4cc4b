# Sending through the chat manager over the loopback sync server, beside a
# raw loopback TCP ping-pong of same-size frames, by the chat manager and
# through the exported API (a TQClient). Needs the client harness
# (the local HTTP server comes with the test dependencies). Receiving a page
# of texts, beside raw sqlite3 inserts of the same rows in one transaction
# (and, durable, in synced transactions of a page each).
if(TARGET quorlin_client_harness)
  quorlin_add_bench(chat_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatBench.cpp LIBS quorlin_facade quorlin_client_harness SQLite::SQLite3)
endif()
