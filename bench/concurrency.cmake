# Keyed waits and task queues, beside bare condition-variable hand-offs.
quorlin_add_bench(concurrency_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConcurrencyBench.cpp LIBS quorlin_foundation)
