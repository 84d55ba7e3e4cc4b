# The client through the exported API on the bundled local service: login
# until onConnect beside the same exchanges made raw, a history page beside
# bare sqlite3, resident memory idle and after login/logout cycles beside the
# process without a client.
if(TARGET quorlin_client_harness)
  quorlin_add_bench(client_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientBench.cpp
    LIBS quorlin_facade quorlin_client_harness SQLite::SQLite3 CURL::libcurl)
endif()
