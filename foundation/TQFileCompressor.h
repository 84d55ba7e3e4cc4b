#ifndef QUORLIN_FOUNDATION_TQFILECOMPRESSOR_H
#define QUORLIN_FOUNDATION_TQFILECOMPRESSOR_H

#include <cstdio>
#include <string>

namespace quorlin {

// Joins whole files into one output file for a log upload. Despite the name
// nothing is compressed: each added file is written as
//   "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n" + its bytes unchanged,
// in the order of the calls, with nothing else around them.
// Use: construct, open, any number of addFile, close (or destroy).
class TQFileCompressor {
public:
    TQFileCompressor() = default;
    virtual ~TQFileCompressor();
    TQFileCompressor(const TQFileCompressor&) = delete;
    TQFileCompressor& operator=(const TQFileCompressor&) = delete;

    // Creates or truncates the output; false when it cannot be opened.
    bool open(const std::string& path);
    // Appends the banner and the file's bytes. False, writing nothing, when
    // the file is missing or unreadable; false when the output takes fewer
    // bytes than were read (what was written stays).
    bool addFile(const std::string& path);
    // Bytes written to the output; 0 when none is open.
    int write(const char* data, int length);
    // Closes the output; a second call does nothing.
    void close();

private:
    std::FILE* mOutput = nullptr;
};

}  // namespace quorlin

#endif
