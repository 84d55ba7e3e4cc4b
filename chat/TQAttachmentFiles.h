#ifndef QUORLIN_CHAT_TQATTACHMENTFILES_H
#define QUORLIN_CHAT_TQATTACHMENTFILES_H

#include <string>
#include <vector>

#include "tqstl"

// Addresses, names and files of attachments. Remote paths, display names
// and conversation ids come from peers and the server: a name from them
// becomes part of a local path only through platform::isSafePathComponent,
// and every file written, renamed or deleted lies inside the user's own
// download folder.
namespace quorlin::attachments {

// The file address ("uri" + "/" + the first entity's "uuid") and the share
// secret of an upload reply's body; false when a key is missing or the
// secret cannot stand in a header line (CR, LF or NUL).
bool readUploadReply(const std::string& text, std::string& remotePath, std::string& secret);

// The remote path moved onto the REST base ("<scheme>://<host>[:<port>]"):
// what follows its host (from the first "/" after "://") is appended to the
// base. With usingHttps false an "https" address becomes "http". "" (no
// request may go) for an empty base, and for a remote path without "://"
// or without a path after its host.
std::string rehostUrl(const std::string& remotePath, const std::string& restBase, bool usingHttps);

// The header lines of a download, in this order: the authorization, the
// thumbnail marker of an image thumbnail, the share secret. The caller
// checks the secret with TQHttpRequest::isHeaderValue first.
TQVector<std::string> downloadHeaders(const std::string& bearer, const std::string& secret, bool imageThumbnail);

// The text after the last "/" (the whole text without one).
std::string remoteFileName(const std::string& remotePath);
// The display name's extension from its last ".", dot included; "" when it
// has none or when anything but ASCII letters and digits follows the dot.
std::string displayExtension(const std::string& displayName);

// The local path of an attachment in folder: folder + "/" + the remote
// path's file name + the display name's extension. "" when the folder is
// empty, the file name is not a safe path component, or the display name is
// neither empty nor one.
std::string attachmentPath(const std::string& folder, const std::string& remotePath, const std::string& displayName);
// The local path of a thumbnail: its remote file name, prefixed "thumb_"
// when that equals the attachment's own; "" as for attachmentPath.
std::string thumbnailPath(const std::string& folder, const std::string& thumbnailRemotePath,
                          const std::string& remotePath);

// Moves a finished download to target, or, when anything is there already,
// to the first free name beside it: "<stem>(<n>)<extension>" for n from 1
// (the extension from the name's last dot, none without one). A download
// never replaces a file it did not make. The path written; "" when no name
// was free (the temporary file stays).
std::string moveToFreeName(const std::string& temporary, const std::string& target);

// Creates, exclusively, an empty temporary file beside target:
// "tmp_" + its file name + a suffix no other call of this process uses.
// "" when none could be made.
std::string createTemporaryFile(const std::string& target);

}  // namespace quorlin::attachments

#endif
