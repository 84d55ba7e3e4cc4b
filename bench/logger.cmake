# What a log call costs its caller, beside a plain buffered fwrite.
quorlin_add_bench(logger_bench SOURCES LoggerBench.cpp LIBS quorlin_foundation)
