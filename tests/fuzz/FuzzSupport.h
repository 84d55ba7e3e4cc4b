#ifndef QUORLIN_TEST_FUZZ_FUZZSUPPORT_H
#define QUORLIN_TEST_FUZZ_FUZZSUPPORT_H

#include <cstdint>
#include <string>

#include "fixtures/PrefixCompressor.h"

namespace quorlin::test {

// The big-endian length field at p (four bytes).
inline uint32_t frameLength(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

} // namespace quorlin::test

#endif
