/*
 * Tests message bodies. First it checks the defaults that TQMessageBodyPrivate::makeBody gives
 * when the store reads a body in. Then it checks the constructors that take a local path and read
 * the display name, length and thumbnail from it, and that lengths past 32 bits are kept. It also
 * checks how setting a download status fills an unknown length from the file on disk, and the
 * plain setters. File cases write real files into a TempDir with writeFile, so lengths come from
 * the file system.
 */
#include "TQMessageBody.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/Files.h"
#include "fixtures/TempDir.h"
#include "store/TQMessageBodyPrivate.h"

namespace quorlin {
namespace {

using Status = TQFileMessageBody::TQDownloadStatus;

TEST(MessageBodyTest, DefaultBodiesAsTheStoreReadsThemIn) {
    const std::vector<TQMessageBody::TQMessageBodyType> types = {
        TQMessageBody::TEXT,  TQMessageBody::IMAGE, TQMessageBody::VIDEO,  TQMessageBody::LOCATION,
        TQMessageBody::VOICE, TQMessageBody::FILE,  TQMessageBody::COMMAND};
    for (const auto type : types) {
        SCOPED_TRACE(type);
        // Each type comes back as its own kind. The kinds that cast to TQFileMessageBody start
        // with length 0, status PENDING and an empty local path.
        const auto body = TQMessageBodyPrivate::makeBody(type);
        EXPECT_EQ(body->type(), type);
        if (auto file = std::dynamic_pointer_cast<TQFileMessageBody>(body)) {
            EXPECT_EQ(file->fileLength(), 0);
            EXPECT_EQ(file->downloadStatus(), TQFileMessageBody::PENDING);
            EXPECT_EQ(file->localPath(), "");
        }
    }
    const auto location = std::dynamic_pointer_cast<TQLocationMessageBody>(
        TQMessageBodyPrivate::makeBody(TQMessageBody::LOCATION));
    EXPECT_EQ(location->latitude(), -999.0);
    EXPECT_EQ(location->longitude(), -999.0);
    EXPECT_EQ(location->address(), "");
    const auto image = std::dynamic_pointer_cast<TQImageMessageBody>(TQMessageBodyPrivate::makeBody(TQMessageBody::IMAGE));
    EXPECT_EQ(image->thumbnailDownloadStatus(), TQFileMessageBody::PENDING);
    EXPECT_EQ(image->size().width, 0.0);
    EXPECT_EQ(image->thumbnailSize().height, 0.0);
    const auto video = std::dynamic_pointer_cast<TQVideoMessageBody>(TQMessageBodyPrivate::makeBody(TQMessageBody::VIDEO));
    EXPECT_EQ(video->thumbnailDownloadStatus(), TQFileMessageBody::PENDING);
    EXPECT_EQ(video->duration(), 0);
}

TEST(MessageBodyTest, PathConstructorsTakeNameSizeAndThumbnail) {
    test::TempDir dir;
    const std::string image = dir.file("photo.jpg");
    const std::string thumb = dir.file("thumb.jpg");
    test::writeFile(image, std::string(1000, 'i'));
    test::writeFile(thumb, std::string(30, 't'));
    struct Expect {
        std::string displayName;
        std::int64_t length;
        std::string thumbPath;  // image and video only
        std::string thumbName;  // image only
        std::int64_t thumbLength;
    };
    struct Case {
        std::string name;
        std::function<std::shared_ptr<TQFileMessageBody>()> make;
        Expect expect;
    };
    // The display name is the text after the last "/" or "\", or the whole path if there is
    // neither, and the length is 0 when the file is missing. An image with no thumbnail uses its
    // own file for thumbnail path, name and length. A video keeps an empty thumbnail path and no
    // thumbnail name or length, and a voice body keeps the duration it is given (9).
    const std::vector<Case> cases = {
        {"image with a thumbnail", [&] { return std::make_shared<TQImageMessageBody>(image, thumb); },
         {"photo.jpg", 1000, thumb, "thumb.jpg", 30}},
        {"image is its own thumbnail", [&] { return std::make_shared<TQImageMessageBody>(image, ""); },
         {"photo.jpg", 1000, image, "photo.jpg", 1000}},
        {"video keeps an empty thumbnail", [&] { return std::make_shared<TQVideoMessageBody>(image, ""); },
         {"photo.jpg", 1000, "", "", 0}},
        {"video with a thumbnail", [&] { return std::make_shared<TQVideoMessageBody>(image, thumb); },
         {"photo.jpg", 1000, thumb, "", 0}},
        {"voice", [&] { return std::make_shared<TQVoiceMessageBody>(image, 9); }, {"photo.jpg", 1000, "", "", 0}},
        {"backslash separator",
         [] { return std::make_shared<TQFileMessageBody>("C:\\docs\\report.pdf", TQMessageBody::FILE); },
         {"report.pdf", 0, "", "", 0}},
        {"no separator", [] { return std::make_shared<TQFileMessageBody>("plain.txt", TQMessageBody::FILE); },
         {"plain.txt", 0, "", "", 0}},
        {"missing file",
         [&] { return std::make_shared<TQFileMessageBody>(dir.file("gone.bin"), TQMessageBody::FILE); },
         {"gone.bin", 0, "", "", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = c.make();
        EXPECT_EQ(body->displayName(), c.expect.displayName);
        EXPECT_EQ(body->fileLength(), c.expect.length);
        // A body made from a path starts as SUCCESS with no remote path or secret key.
        EXPECT_EQ(body->downloadStatus(), TQFileMessageBody::SUCCESS);
        EXPECT_EQ(body->remotePath(), "");
        EXPECT_EQ(body->secretKey(), "");
        // Each cast picks out the checks for one subclass, and a case of another type skips them.
        if (auto img = std::dynamic_pointer_cast<TQImageMessageBody>(body)) {
            EXPECT_EQ(img->thumbnailLocalPath(), c.expect.thumbPath);
            EXPECT_EQ(img->thumbnailDisplayName(), c.expect.thumbName);
            EXPECT_EQ(img->thumbnailFileLength(), c.expect.thumbLength);
            EXPECT_EQ(img->thumbnailDownloadStatus(), TQFileMessageBody::SUCCESS);
            EXPECT_EQ(img->thumbnailRemotePath(), "");
        }
        if (auto video = std::dynamic_pointer_cast<TQVideoMessageBody>(body)) {
            EXPECT_EQ(video->thumbnailLocalPath(), c.expect.thumbPath);
            EXPECT_EQ(video->thumbnailDownloadStatus(), TQFileMessageBody::SUCCESS);
            EXPECT_EQ(video->duration(), 0);
        }
        if (auto voice = std::dynamic_pointer_cast<TQVoiceMessageBody>(body)) {
            EXPECT_EQ(voice->duration(), 9);
        }
    }
}

TEST(MessageBodyTest, FileOfMoreThanFourGibibytesKeepsItsLength) {
    test::TempDir dir;
    const std::string path = dir.file("large.bin");
    test::writeFile(path, "");
    // 2^32 + 5 is 4294967301; a length cut to 32 bits would read as 5.
    const std::uintmax_t large = (std::uintmax_t{1} << 32) + 5;  // sparse: takes no space
    std::filesystem::resize_file(path, large);
    const TQFileMessageBody body(path, TQMessageBody::FILE);
    EXPECT_EQ(body.fileLength(), static_cast<std::int64_t>(large));
    // An image with no thumbnail takes the same 64-bit length for its thumbnail.
    const TQImageMessageBody image(path, "");
    EXPECT_EQ(image.thumbnailFileLength(), static_cast<std::int64_t>(large));
}

TEST(MessageBodyTest, DownloadStatusFillsAnUnknownLengthOnSuccessOnly) {
    test::TempDir dir;
    const std::string file = dir.file("a.bin");
    test::writeFile(file, std::string(64, 'x'));
    struct Case {
        std::string name;
        std::int64_t length;
        std::string path;
        Status status;
        std::int64_t expected;
    };
    // SUCCESS fills the length from the file only when the stored length is zero or below (0 → 64,
    // -3 → 64). A known length of 10 stays, a missing file leaves 0, and every other status leaves
    // the length as set, -1 included.
    const std::vector<Case> cases = {
        {"success fills zero", 0, file, TQFileMessageBody::SUCCESS, 64},
        {"success fills negative", -3, file, TQFileMessageBody::SUCCESS, 64},
        {"success keeps a known length", 10, file, TQFileMessageBody::SUCCESS, 10},
        {"success without file", 0, dir.file("none"), TQFileMessageBody::SUCCESS, 0},
        {"failed never touches", 0, file, TQFileMessageBody::FAILED, 0},
        {"downloading never touches", -1, file, TQFileMessageBody::DOWNLOADING, -1},
        {"pending never touches", 0, file, TQFileMessageBody::PENDING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQFileMessageBody body;
        body.setLocalPath(c.path);
        body.setFileLength(c.length);
        body.setDownloadStatus(c.status);
        EXPECT_EQ(body.fileLength(), c.expected);
        EXPECT_EQ(body.downloadStatus(), c.status);

        // The thumbnail follows the same rule through its own setters, and the image's own length
        // stays 0.
        TQImageMessageBody image;
        image.setThumbnailLocalPath(c.path);
        image.setThumbnailFileLength(c.length);
        image.setThumbnailDownloadStatus(c.status);
        EXPECT_EQ(image.thumbnailFileLength(), c.expected);
        EXPECT_EQ(image.thumbnailDownloadStatus(), c.status);
        EXPECT_EQ(image.fileLength(), 0);  // the image's own length stays
    }
    // A video keeps no thumbnail length: its status setter only stores.
    TQVideoMessageBody video;
    // Setting SUCCESS on a video's thumbnail stores only the status: there is no thumbnail length
    // to fill, and the video's own length stays 0.
    video.setThumbnailLocalPath(file);
    video.setThumbnailDownloadStatus(TQFileMessageBody::SUCCESS);
    EXPECT_EQ(video.thumbnailDownloadStatus(), TQFileMessageBody::SUCCESS);
    EXPECT_EQ(video.fileLength(), 0);
}

// A missing file still gives SUCCESS with length 0, and setting SUCCESS again after the file is
// written reads its 5 bytes.
TEST(MessageBodyTest, MissingFileSucceedsWithZeroAndFillsOnceItExists) {
    test::TempDir dir;
    const std::string path = dir.file("later.bin");
    TQFileMessageBody body(path, TQMessageBody::FILE);
    EXPECT_EQ(body.fileLength(), 0);
    EXPECT_EQ(body.downloadStatus(), TQFileMessageBody::SUCCESS);
    test::writeFile(path, "12345");
    body.setDownloadStatus(TQFileMessageBody::SUCCESS);
    EXPECT_EQ(body.fileLength(), 5);
}

// Each setter replaces exactly the member its getter reads, and the other members are left as they
// were.
TEST(MessageBodyTest, SettersReplaceTheirMembers) {
    TQLocationMessageBody location(1.5, 2.5, "here");
    EXPECT_EQ(location.type(), TQMessageBody::LOCATION);
    location.setLatitude(3);
    location.setLongitude(4);
    location.setAddress("there");
    EXPECT_EQ(location.latitude(), 3);
    EXPECT_EQ(location.longitude(), 4);
    EXPECT_EQ(location.address(), "there");

    TQCmdMessageBody command("go");
    command.setParams({{"k", "v"}});
    command.setAction("stop");
    EXPECT_EQ(command.action(), "stop");
    EXPECT_EQ(command.params(), (TQCmdMessageBody::Params{{"k", "v"}}));

    TQVideoMessageBody video;
    video.setSize({640, 480});
    video.setDuration(12);
    video.setThumbnailRemotePath("r");
    video.setThumbnailSecretKey("s");
    EXPECT_EQ(video.size().width, 640);
    EXPECT_EQ(video.size().height, 480);
    EXPECT_EQ(video.duration(), 12);
    EXPECT_EQ(video.thumbnailRemotePath(), "r");
    EXPECT_EQ(video.thumbnailSecretKey(), "s");

    TQImageMessageBody image;
    image.setSize({1, 2});
    image.setThumbnailSize({3, 4});
    image.setThumbnailDisplayName("t");
    EXPECT_EQ(image.size().height, 2);
    EXPECT_EQ(image.thumbnailSize().width, 3);
    EXPECT_EQ(image.thumbnailDisplayName(), "t");
    EXPECT_EQ(TQTextMessageBody("words").text(), "words");
}

}  // namespace
}  // namespace quorlin
