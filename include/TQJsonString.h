#ifndef QUORLIN_TQJSONSTRING_H
#define QUORLIN_TQJSONSTRING_H

#include <string>

#include "QuorlinExport.h"

namespace quorlin {

// A text known to hold JSON, so that attribute readers can tell it from a
// plain text. It is kept exactly as given; nothing checks that it parses.
class QUORLIN_API TQJsonString : public std::string {
public:
    TQJsonString();
    TQJsonString(const std::string& text);
    TQJsonString(const TQJsonString& other);
    virtual ~TQJsonString();

    TQJsonString& operator=(const TQJsonString& other);
    TQJsonString& operator=(const std::string& text);
    TQJsonString& operator=(const char* text);

    const std::string& get() const;
};

}  // namespace quorlin

#endif
