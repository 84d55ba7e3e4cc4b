#ifndef QUORLIN_TEST_FUZZ_FUZZSUPPORT_H
#define QUORLIN_TEST_FUZZ_FUZZSUPPORT_H

#include <cstdint>
#include <string>

#include "protocol/MSync.h"

namespace quorlin::test {

// A trivial compression format: a "z" in front. Refuses everything when
// built not to work.
class PrefixCompressor : public protocol::PayloadCompressor {
public:
    explicit PrefixCompressor(bool works = true) : mWorks(works) {}
    bool compress(const std::string& in, std::string& out) override {
        if (!mWorks) return false;
        out = "z" + in;
        return true;
    }
    bool decompress(const std::string& in, std::string& out) override {
        if (!mWorks || in.empty() || in[0] != 'z') return false;
        out = in.substr(1);
        return true;
    }
    void reset() override {}

private:
    bool mWorks;
};

// The big-endian length field at p (four bytes).
inline uint32_t frameLength(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

} // namespace quorlin::test

#endif
