# The local store: the stored JSON form beside bare RapidJSON, the database
# beside bare sqlite3.
quorlin_add_bench(store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/StoreBench.cpp LIBS quorlin_store SQLite::SQLite3)
