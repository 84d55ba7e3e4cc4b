#ifndef QUORLIN_PROTOCOL_DECODEESTIMATE_H
#define QUORLIN_PROTOCOL_DECODEESTIMATE_H

#include <cstddef>
#include <string>

namespace quorlin::protocol {

// What decoding one received body and building its nodes would allocate,
// read from the bytes alone before anything is built. The bytes are read as
// protobuf 3.21 reads them (tags of at most five bytes keeping the low 32
// bits, a length past the end cut to the end, since the decoder still decodes
// what is there), so nothing the decoder would build goes uncounted. Every
// object is charged: messages, strings, list slots, the nodes that wrap list
// elements and items, and each item's body decoded by its namespace. Where
// the decoder would stop early the estimate goes on, which can only
// overcharge.
struct DecodeEstimate {
    std::size_t entries = 0;  // items of a sync reply, queues of an unread reply
    std::size_t bytes = 0;    // bytes allocated, allocator overhead included
};

// command is a pb::MSync_Command value; other commands cost nothing.
DecodeEstimate estimateDecoding(int command, const std::string& body);

} // namespace quorlin::protocol

#endif
