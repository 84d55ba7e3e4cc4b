# What a log call costs its caller, beside a plain buffered fwrite.
quorlin_add_bench(logger_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoggerBench.cpp LIBS quorlin_foundation)
