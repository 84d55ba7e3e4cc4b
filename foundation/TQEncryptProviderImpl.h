#ifndef QUORLIN_FOUNDATION_TQENCRYPTPROVIDERIMPL_H
#define QUORLIN_FOUNDATION_TQENCRYPTPROVIDERIMPL_H

#include <string>

#include "TQEncryptProviderInterface.h"

namespace quorlin {

// The provider the chat manager falls back on when the application set none:
// it leaves every buffer as it is.
class TQEncryptProviderImpl : public TQEncryptProviderInterface {
public:
    TQEncryptProviderImpl();
    ~TQEncryptProviderImpl() override;

    void encrypt(const unsigned char* input, int inputLength, unsigned char* output,
                 int* outputLength, std::string key) override;
    void decrypt(const unsigned char* input, int inputLength, unsigned char* output,
                 int* outputLength, std::string key) override;
};

}  // namespace quorlin

#endif
