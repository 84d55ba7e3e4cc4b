# The local store: the message's stored JSON form beside bare RapidJSON.
quorlin_add_bench(store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/StoreBench.cpp LIBS quorlin_store)
