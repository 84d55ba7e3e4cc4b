// The chat file store's upload reply over arbitrary text, and the address
// and local names a received copy of the message derives from what it names.
//
// Input: one option byte, then the body. Option bit 1: the configuration
// uses https.
// A reply reads as an address ("uri" + "/" + the first entity's "uuid") and
// a secret that fits one header line (no CR, LF or NUL), or as nothing. The download address is "" or the REST base
// followed by the address's path; the local file and thumbnail names lie
// directly in the download folder, or are "" (no file); a temporary file
// made beside such a name stays in the folder, which is left as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzClientSupport.h"
#include "chat/TQAttachmentFiles.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQUtils.h"
#include "platform/ContainedFiles.h"

using namespace quorlin;
using quorlin::test::require;

namespace {

const char* const kRestBases[] = {"http://127.0.0.1:1", "https://rest.example:8443"};
// Display names of the message the address is sent in: as peers send them.
const char* const kDisplayNames[] = {"", "photo.jpg", "..", "../../x.png", "a/b.txt", "x.t\xc3\xa9xt"};

// path is "" or a file directly in folder.
void checkLocalPath(const std::string& folder, const std::string& path) {
    if (path.empty()) return;
    require(platform::isLexicallyInside(folder, path));
    require(path.compare(0, folder.size() + 1, folder + "/") == 0);
    require(path.find('/', folder.size() + 1) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& client = test::FuzzClient::instance();
    static const std::string folder = [&] {
        const std::string path = client.workPath() + "/alice";
        require(platform::createDirectory(path));
        return path;
    }();
    const bool https = (data[0] & 1) != 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string remotePath = "unchanged", secret = "unchanged";
    if (!attachments::readUploadReply(body, remotePath, secret)) {
        require(remotePath == "unchanged" && secret == "unchanged");
        return 0;
    }
    require(TQHttpRequest::isHeaderValue(secret));
    for (const char* base : kRestBases) {
        const std::string url = attachments::rehostUrl(remotePath, base, https);
        if (url.empty()) continue;
        std::string expected = base;
        if (!https && expected.rfind("https", 0) == 0) expected = "http" + expected.substr(5);
        require(url.compare(0, expected.size(), expected) == 0);
        require(url.size() > expected.size() && url[expected.size()] == '/');
    }
    for (const char* display : kDisplayNames) {
        const std::string path = attachments::attachmentPath(folder, remotePath, display);
        checkLocalPath(folder, path);
        checkLocalPath(folder, attachments::thumbnailPath(folder, remotePath, remotePath));
        if (path.empty()) continue;
        const std::string temporary = attachments::createTemporaryFile(path);
        checkLocalPath(folder, temporary);
        if (!temporary.empty()) require(platform::removeContainedFile(folder, temporary));
    }
    require(test::folderNames(folder).empty());
    client.requireOnlyFiles({"config.json", "alice"});
    return 0;
}
