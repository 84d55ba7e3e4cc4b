#include "foundation/TQEncryptProviderImpl.h"

namespace quorlin {

TQEncryptProviderImpl::TQEncryptProviderImpl() = default;

TQEncryptProviderImpl::~TQEncryptProviderImpl() = default;

void TQEncryptProviderImpl::encrypt(const unsigned char* /*input*/, int /*inputLength*/,
                                    unsigned char* /*output*/, int* /*outputLength*/,
                                    std::string /*key*/) {}

void TQEncryptProviderImpl::decrypt(const unsigned char* /*input*/, int /*inputLength*/,
                                    unsigned char* /*output*/, int* /*outputLength*/,
                                    std::string /*key*/) {}

}  // namespace quorlin
