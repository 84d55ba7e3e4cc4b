/*
 * Builds a small tree of files, folders and one directory link under the download and work
 * folders, then checks which entries the store's attachment deletion removes from it. The
 * parameterised test gives an image message a local path and a thumbnail path from a case table.
 * It takes the expected deletions out of a snapshot of the tree, calls removeMessageFiles, and
 * compares the tree that is left. Two more tests run removeConversationMessages on a real
 * conversation and on ids that are not plain names. Each snapshot reads the folders as they stand
 * at that moment.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/StoreFixture.h"
#include "store/TQDatabase.h"

namespace quorlin::test {
namespace {

// Attachment paths and conversation ids come from peers. The tree, under
// the download folder D and the work folder W:
//   D/alice/bob/a.jpg, D/alice/bob/t.jpg, D/alice/bob/sub/s.jpg,
//   D/alice/bob/out -> W/outside (a link), D/alice/bob2/x.jpg,
//   D/alice/top.jpg, W/outside/o.jpg
class AttachmentDeletionTest : public StoreTest {
protected:
    AttachmentDeletionTest() {
        // create_directory makes one level at a time, so each parent comes before its children in
        // this list.
        for (const char* folder : {"alice", "alice/bob", "alice/bob/sub", "alice/bob2"})
            std::filesystem::create_directory(downloads.file(folder));
        std::filesystem::create_directory(work.file("outside"));
        for (const std::string& file : {downloads.file("alice/bob/a.jpg"), downloads.file("alice/bob/t.jpg"),
                                        downloads.file("alice/bob/sub/s.jpg"), downloads.file("alice/bob2/x.jpg"),
                                        downloads.file("alice/top.jpg"), work.file("outside/o.jpg")})
            std::ofstream(file) << "data";
        // Lets a path that starts inside alice/bob reach o.jpg, which lies outside the download
        // folder.
        std::filesystem::create_directory_symlink(work.file("outside"), downloads.file("alice/bob/out"));
    }

    // Every entry below both folders, links not followed.
    std::set<std::string> tree() const {
        std::set<std::string> paths;
        // recursive_directory_iterator does not follow directory links by default, so the link
        // appears as an entry and o.jpg is listed once, under W.
        for (const TempDir* root : {&downloads, &work})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root->path()))
                if (entry.path().string().find("/quorlinDB") == std::string::npos) paths.insert(entry.path());
        return paths;
    }

    std::string d(const std::string& relative) const { return downloads.file(relative); }
    std::string w(const std::string& relative) const { return work.file(relative); }
};

struct FilesCase {
    const char* name;
    std::string conversationId;
    // Relative to the download folder ("W:" for the work folder).
    std::string localPath;
    std::string thumbnailPath;
    // Expected removals, written in the same notation as the paths and resolved the same way.
    std::vector<std::string> deleted;
};

// gtest prints this name for a failing case instead of the bytes of the struct.
void PrintTo(const FilesCase& c, std::ostream* out) { *out << c.name; }

class MessageFilesTest : public AttachmentDeletionTest, public ::testing::WithParamInterface<FilesCase> {
protected:
    std::string resolve(const std::string& path) const {
        if (path.empty()) return path;
        // A "W:" prefix at offset 0 selects the work folder: "W:outside/o.jpg" becomes
        // w("outside/o.jpg"). An empty path stays empty, so an unset thumbnail names no file.
        return path.rfind("W:", 0) == 0 ? w(path.substr(2)) : d(path);
    }
};

TEST_P(MessageFilesTest, DeletesOnlyFilesInsideTheConversationFolder) {
    const FilesCase& c = GetParam();
    auto image = std::make_shared<TQImageMessageBody>();
    image->setLocalPath(resolve(c.localPath));
    image->setThumbnailLocalPath(resolve(c.thumbnailPath));
    auto message = TQMessage::createReceiveMessage("bob", "alice", image, TQMessage::SINGLE, "m1");
    message->setConversationId(c.conversationId);

    std::set<std::string> expected = tree();
    // Each expected removal must name exactly one entry of the snapshot, so a misspelled path
    // fails here rather than passing silently.
    for (const std::string& gone : c.deleted) ASSERT_EQ(expected.erase(resolve(gone)), 1u) << gone;
    database->removeMessageFiles(message);
    EXPECT_EQ(tree(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MessageFilesTest,
    ::testing::Values(FilesCase{"Inside", "bob", "alice/bob/a.jpg", "alice/bob/t.jpg",
                                {"alice/bob/a.jpg", "alice/bob/t.jpg"}},
                      FilesCase{"InsideUnnormalised", "bob", "alice/./bob//a.jpg", "", {"alice/bob/a.jpg"}},
                      FilesCase{"Outside", "bob", "W:outside/o.jpg", "alice/top.jpg", {}},
                      FilesCase{"Sibling", "bob", "alice/bob2/x.jpg", "", {}},
                      FilesCase{"UpAndOver", "bob", "alice/bob/../bob2/x.jpg", "", {}},
                      FilesCase{"FolderParent", "bob", "alice/bob/..", "alice/bob/", {}},
                      FilesCase{"Directory", "bob", "alice/bob/sub", "", {}},
                      FilesCase{"ThroughLink", "bob", "alice/bob/out/o.jpg", "", {}},
                      FilesCase{"TheLinkItself", "bob", "alice/bob/out", "", {"alice/bob/out"}},
                      FilesCase{"OtherConversation", "bob2", "alice/bob/a.jpg", "", {}},
                      FilesCase{"IdDotDot", "..", "alice/top.jpg", "alice/bob/a.jpg", {}},
                      FilesCase{"IdDot", ".", "alice/top.jpg", "", {}},
                      FilesCase{"IdWithSlash", "a/b", "alice/bob/a.jpg", "", {}},
                      FilesCase{"IdEmpty", "", "alice/top.jpg", "", {}}),
    [](const ::testing::TestParamInfo<FilesCase>& info) { return std::string(info.param.name); });

TEST_F(AttachmentDeletionTest, ConversationFolderGoesWithoutFollowingLinks) {
    conversation("bob").add("m1", 1, 1);
    std::set<std::string> expected;
    for (const std::string& path : tree())
        if (path.rfind(d("alice/bob/"), 0) != 0 && path != d("alice/bob")) expected.insert(path);
    ASSERT_TRUE(database->removeConversationMessages("bob"));
    EXPECT_EQ(tree(), expected);
    // The link inside alice/bob is gone, but its target survives.
    EXPECT_TRUE(std::filesystem::exists(w("outside/o.jpg")));
    EXPECT_TRUE(std::filesystem::exists(d("alice/bob2/x.jpg")));
}

TEST_F(AttachmentDeletionTest, UnsafeConversationIdsDeleteAndCreateNothing) {
    const std::set<std::string> before = tree();
    // These ids report success yet leave the tree unchanged. The empty id reports failure.
    for (const std::string id : {"..", ".", "a/b"}) {
        EXPECT_TRUE(database->removeConversationMessages(id)) << id;
        EXPECT_EQ(tree(), before) << id;
    }
    EXPECT_FALSE(database->removeConversationMessages(""));
    EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace quorlin::test
