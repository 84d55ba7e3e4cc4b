#ifndef QUORLIN_TQENCRYPTPROVIDERINTERFACE_H
#define QUORLIN_TQENCRYPTPROVIDERINTERFACE_H

#include <string>

#include "QuorlinExport.h"

namespace quorlin {

// An application's own encryption of message content. A provider handed to
// the chat manager belongs to it and is deleted through this interface, so
// providers are allocated with new.
class QUORLIN_API TQEncryptProviderInterface {
public:
    TQEncryptProviderInterface() = default;
    TQEncryptProviderInterface(const TQEncryptProviderInterface&) = default;
    TQEncryptProviderInterface& operator=(const TQEncryptProviderInterface&) = default;
    virtual ~TQEncryptProviderInterface();

    // input/inputLength: the bytes to transform; output: where the result
    // goes; outputLength: its capacity on entry, the length written on return.
    virtual void encrypt(const unsigned char* input, int inputLength, unsigned char* output,
                         int* outputLength, std::string key) = 0;
    virtual void decrypt(const unsigned char* input, int inputLength, unsigned char* output,
                         int* outputLength, std::string key) = 0;
};

}  // namespace quorlin

#endif
