#include "foundation/TQFileCompressor.h"

#include <vector>

#include "foundation/TQUtils.h"

namespace quorlin {

namespace {

// One fixed buffer per addFile: files of any size are copied in chunks.
constexpr int kChunkSize = 10240;

}  // namespace

TQFileCompressor::~TQFileCompressor() { close(); }

bool TQFileCompressor::open(const std::string& path) {
    close();
    // Binary mode: the bytes go through unchanged on every platform.
    mOutput = std::fopen(path.c_str(), "wb");
    return mOutput != nullptr;
}

bool TQFileCompressor::addFile(const std::string& path) {
    // A directory opens for reading here but holds no bytes: not a file to join.
    if (!fileExists(path) || isDirectory(path)) return false;
    std::FILE* input = std::fopen(path.c_str(), "rb");
    if (!input) return false;
    const std::string banner = "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n";
    write(banner.data(), static_cast<int>(banner.size()));
    std::vector<char> buffer(kChunkSize, 0);
    bool ok = true;
    for (;;) {
        const int read = static_cast<int>(std::fread(buffer.data(), 1, buffer.size(), input));
        if (read <= 0) break;
        if (write(buffer.data(), read) < read) {
            ok = false;
            break;
        }
    }
    std::fclose(input);
    return ok;
}

int TQFileCompressor::write(const char* data, int length) {
    if (!mOutput || !data || length <= 0) return 0;
    return static_cast<int>(std::fwrite(data, 1, static_cast<std::size_t>(length), mOutput));
}

void TQFileCompressor::close() {
    if (!mOutput) return;
    std::fclose(mOutput);
    mOutput = nullptr;
}

}  // namespace quorlin
