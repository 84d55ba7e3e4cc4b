/*
 * Works out where an attachment lives on the server and where it is kept on disk. readUploadReply
 * turns the server's JSON reply into a remote path and share secret. rehostUrl and downloadHeaders
 * build the request that fetches the file, with the secret sent in a header. attachmentPath and
 * thumbnailPath map remote names to local files in one folder. createTemporaryFile makes an empty
 * file beside a target, and moveToFreeName renames a temporary file onto the target or a numbered
 * name beside it, never replacing a file.
 */
#include "chat/TQAttachmentFiles.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "client/http/TQHttpRequest.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQJson.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"

namespace quorlin::attachments {

namespace {

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Tries per temporary file before giving up: a name is taken only by a file
// already there, which a fresh suffix avoids.
constexpr int kTemporaryNameTries = 8;
// Numbered names tried beside a taken one.
constexpr int kFreeNameTries = 100;

}  // namespace

// Accepts only an object with a string uri and a non-empty entities array whose first element is
// an object with string uuid and share-secret. On any failure both outputs stay as they were,
// since they are assigned only at the end.
bool readUploadReply(const std::string& text, std::string& remotePath, std::string& secret) {
    rapidjson::Document reply;
    if (!parseJson(text, reply) || !reply.IsObject()) return false;
    const auto uri = reply.FindMember("uri");
    const auto entities = reply.FindMember("entities");
    if (uri == reply.MemberEnd() || !uri->value.IsString()) return false;
    if (entities == reply.MemberEnd() || !entities->value.IsArray() || entities->value.Empty()) return false;
    const rapidjson::Value& first = entities->value[0];
    if (!first.IsObject()) return false;
    const auto uuid = first.FindMember("uuid");
    const auto share = first.FindMember("share-secret");
    if (uuid == first.MemberEnd() || !uuid->value.IsString()) return false;
    if (share == first.MemberEnd() || !share->value.IsString()) return false;
    std::string shareSecret(share->value.GetString(), share->value.GetStringLength());
    // Every download of the file sends the secret in a header line.
    if (!TQHttpRequest::isHeaderValue(shareSecret)) return false;
    remotePath = std::string(uri->value.GetString(), uri->value.GetStringLength()) + "/" +
                 std::string(uuid->value.GetString(), uuid->value.GetStringLength());
    secret = std::move(shareSecret);
    return true;
}

std::string rehostUrl(const std::string& remotePath, const std::string& restBase, bool usingHttps) {
    if (restBase.empty()) return std::string();
    const std::size_t scheme = remotePath.find("://");
    if (scheme == std::string::npos) return std::string();
    const std::size_t path = remotePath.find('/', scheme + 3);
    if (path == std::string::npos) return std::string();
    std::string url = restBase + remotePath.substr(path);
    // Without HTTPS, a base that begins with https is turned into plain http.
    if (!usingHttps && url.compare(0, 5, "https") == 0) url = "http" + url.substr(5);
    return url;
}

// Headers go in this order: authorization, then the thumbnail flag when asked, then the share
// secret.
TQVector<std::string> downloadHeaders(const std::string& bearer, const std::string& secret, bool imageThumbnail) {
    TQVector<std::string> headers;
    headers.push_back(TQRestCall::authorizationLine(bearer));
    if (imageThumbnail) headers.push_back("thumbnail:true");
    headers.push_back("share-secret:" + secret);
    return headers;
}

std::string remoteFileName(const std::string& remotePath) {
    const std::size_t slash = remotePath.rfind('/');
    return slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
}

// Returns the last dot and what follows only when that tail is one or more ASCII letters or
// digits: "a.tar.gz" gives ".gz", while "photo." and "x.j pg" give nothing.
std::string displayExtension(const std::string& displayName) {
    const std::size_t dot = displayName.rfind('.');
    if (dot == std::string::npos || dot + 1 == displayName.size()) return std::string();
    for (std::size_t i = dot + 1; i < displayName.size(); ++i)
        if (!isAsciiAlphanumeric(displayName[i])) return std::string();
    return displayName.substr(dot);
}

std::string attachmentPath(const std::string& folder, const std::string& remotePath, const std::string& displayName) {
    const std::string name = remoteFileName(remotePath);
    if (folder.empty() || !platform::isSafePathComponent(name)) return std::string();
    if (!displayName.empty() && !platform::isSafePathComponent(displayName)) return std::string();
    // The local name is the remote file name; the display name lends only its extension.
    return folder + "/" + name + displayExtension(displayName);
}

std::string thumbnailPath(const std::string& folder, const std::string& thumbnailRemotePath,
                          const std::string& remotePath) {
    const std::string name = remoteFileName(thumbnailRemotePath);
    if (folder.empty() || !platform::isSafePathComponent(name)) return std::string();
    // A thumbnail named like its attachment gets a thumb_ prefix, so the two never land on the
    // same file.
    return folder + "/" + (name == remoteFileName(remotePath) ? "thumb_" + name : name);
}

std::string moveToFreeName(const std::string& temporary, const std::string& target) {
    if (platform::renameNoReplace(temporary, target)) return target;
    const std::string folder = getDirectoryPath(target);
    const std::string name = getFileName(target);
    if (folder.empty() || !platform::isSafePathComponent(name)) return std::string();
    const std::size_t dot = name.rfind('.');
    // A leading dot is not taken as an extension, so ".hidden" becomes ".hidden(1)" while "a.jpg"
    // becomes "a(1).jpg".
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (int n = 1; n <= kFreeNameTries; ++n) {
        const std::string path = folder + "/" + stem + "(" + std::to_string(n) + ")" + extension;
        if (platform::renameNoReplace(temporary, path)) return path;
        // A failed rename that leaves no temporary file means the file is gone, so no further
        // names are tried.
        if (!platform::pathExists(temporary)) return std::string();
    }
    return std::string();
}

std::string createTemporaryFile(const std::string& target) {
    static std::atomic<unsigned long long> counter{0};
    const std::string folder = getDirectoryPath(target);
    const std::string name = getFileName(target);
    if (folder.empty() || !platform::isSafePathComponent(name)) return std::string();
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        // The counter and a random number make each try's name differ, as in "tmp_a.jpg.3-12345".
        const std::string path = folder + "/tmp_" + name + "." + std::to_string(++counter) + "-" +
                                 std::to_string(getRandomNumber(1000000000));
        // "x": fails when anything, a link included, is at the path already.
        if (std::FILE* file = std::fopen(path.c_str(), "wbx")) {
            std::fclose(file);
            return path;
        }
        // Only a file already at that path is worth another try with a new name.
        if (platform::pathExists(path)) continue;
        return std::string();  // the folder itself is not writable
    }
    return std::string();
}

}  // namespace quorlin::attachments
