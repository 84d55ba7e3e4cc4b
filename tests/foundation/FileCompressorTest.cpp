/*
 * Checks that TQFileCompressor joins files into one output, each preceded by a banner carrying its
 * path. open truncates the target, addFile appends banner and content, and close (also done by the
 * destructor) ends the output. Bad inputs and an unopened output are refused.
 */
#include "foundation/TQFileCompressor.h"

#include <gtest/gtest.h>

#include <string>

#include "LogTestSupport.h"

namespace quorlin::test {
namespace {

// The exact banner expected before each joined file's bytes.
std::string banner(const std::string& path) { return "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n"; }

// Every byte value, repeated up to the length.
std::string bytesOfLength(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    return bytes;
}

TEST(FileCompressor, JoinsFilesByteExactBehindTheirBanners) {
    struct Case {
        const char* name;
        std::size_t size;
    } cases[] = {{"empty", 0}, {"one", 1}, {"oneChunk", 10240}, {"oneChunkAndAByte", 10241}, {"more", 30000}};
    TempDir dir;
    TQFileCompressor compressor;
    ASSERT_TRUE(compressor.open(dir.file("joined")));
    std::string expected;
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        writeFile(path, bytesOfLength(c.size));
        EXPECT_TRUE(compressor.addFile(path)) << c.name;
        expected += banner(path) + bytesOfLength(c.size);
    }
    // Failed additions must add nothing to the output, since the expected text has no banner for
    // them.
    EXPECT_FALSE(compressor.addFile(dir.file("missing")));
    EXPECT_FALSE(compressor.addFile(""));
    EXPECT_FALSE(compressor.addFile(dir.path())) << "a directory is no file to join";
    compressor.close();
    // A second close must do no harm to the finished output.
    compressor.close();
    EXPECT_EQ(readFile(dir.file("joined")), expected);
}

TEST(FileCompressor, OpenTruncatesAndAClosedOutputTakesNothing) {
    TempDir dir;
    writeFile(dir.file("joined"), "old text");
    writeFile(dir.file("a"), "abc");
    {
        TQFileCompressor compressor;
        ASSERT_TRUE(compressor.open(dir.file("joined")));
    }  // the destructor closes
    EXPECT_EQ(readFile(dir.file("joined")), "");

    TQFileCompressor unopened;
    // Writing without an open output reports zero bytes taken.
    EXPECT_EQ(unopened.write("abc", 3), 0);
    EXPECT_FALSE(unopened.addFile(dir.file("a")));
    // Opening fails when the parent folder does not exist.
    EXPECT_FALSE(unopened.open(dir.file("no/such/dir")));
}

}  // namespace
}  // namespace quorlin::test
