#ifndef QUORLIN_EXPORT_H
#define QUORLIN_EXPORT_H

// The library is built with hidden visibility; exported API is marked.
#if defined(__GNUC__) || defined(__clang__)
#define QUORLIN_API __attribute__((visibility("default")))
#else
#define QUORLIN_API
#endif

#endif
