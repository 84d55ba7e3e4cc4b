// Attachments: uploads before a send, downloads into the user's download
// folder, local names of received attachments, the local file check.
#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "chat/TQAttachmentFiles.h"
#include "chat/TQChatManager.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "platform/ContainedFiles.h"
#include "platform/Files.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

// What one body downloads: address, secret, local file.
struct DownloadTarget {
    std::string remotePath;
    std::string secret;
    std::string localPath;
    bool imageThumbnail = false;
};

// Gives an empty target for a body that is no file body and for a file's thumbnail; its empty
// localPath makes downloadAttachments fail that body without a request.
DownloadTarget downloadTargetOf(const std::shared_ptr<TQMessageBody>& body, bool isThumbnail) {
    const auto* file = dynamic_cast<const TQFileMessageBody*>(body.get());
    if (!file) return {};
    if (!isThumbnail) return {file->remotePath(), file->secretKey(), file->localPath(), false};
    switch (body->type()) {
    case TQMessageBody::IMAGE: {
        const auto& image = static_cast<const TQImageMessageBody&>(*body);
        return {image.thumbnailRemotePath(), image.thumbnailSecretKey(), image.thumbnailLocalPath(), true};
    }
    case TQMessageBody::VIDEO: {
        const auto& video = static_cast<const TQVideoMessageBody&>(*body);
        // Only an image's thumbnail sets imageThumbnail, which downloadAttachments hands to
        // downloadHeaders; a video's thumbnail is fetched with the plain headers.
        return {video.thumbnailRemotePath(), video.thumbnailSecretKey(), video.thumbnailLocalPath(), false};
    }
    case TQMessageBody::VOICE:  // a voice message's thumbnail is the voice itself
        return {file->remotePath(), file->secretKey(), file->localPath(), false};
    default:  // a file has no thumbnail
        return {};
    }
}

// Only image and video bodies keep a separate thumbnail status, so only they go through here;
// voice and file bodies have the one download status.
template <class Body>
void setFileOrThumbnailStatus(Body& body, TQFileMessageBody::TQDownloadStatus status, bool isThumbnail) {
    if (isThumbnail)
        body.setThumbnailDownloadStatus(status);
    else
        body.setDownloadStatus(status);
}

}  // namespace

// These four types are the ones cast to TQFileMessageBody elsewhere in this file, so a type added
// here must derive from it.
bool TQChatManager::isAttachmentType(TQMessageBody::TQMessageBodyType type) {
    return type == TQMessageBody::IMAGE || type == TQMessageBody::VIDEO || type == TQMessageBody::VOICE ||
           type == TQMessageBody::FILE;
}

bool TQChatManager::hasAttachmentBody(const TQMessage& message) {
    for (const std::shared_ptr<TQMessageBody>& body : message.bodies())
        if (isAttachmentType(body->type())) return true;
    return false;
}

// Any 2xx counts as success: 200 and 204 pass, 304 and 401 do not.
bool TQChatManager::isSuccessStatus(int code) { return code >= 200 && code <= 299; }

int TQChatManager::transferTimeoutSeconds() {
    // The scaled milliseconds are truncated to whole seconds, then clamped to at least 1: a scaled
    // 999 ms gives 1 second instead of 0, and 30500 ms gives 30.
    return static_cast<int>(std::clamp<std::int64_t>(scaledMs(kTransferTimeoutMs) / 1000, 1, INT_MAX));
}

// ok is true only after a 2xx reply whose body names the file; errorDescription is filled only for
// the network-level failures handled in uploadFile, so it stays empty after a 401 or any other
// status.
struct TQChatManager::UploadResult {
    bool ok = false;
    std::string remotePath;
    std::string secret;
    std::string errorDescription;
};

// ---- The local file check

bool TQChatManager::checkAttachmentFile(const std::string& path, std::string& error, bool checkTooSmall) {
    // An empty path passes, which is how a body with no thumbnail gets through the thumbnail
    // check. The checks run in order (exists, size above zero, at most kMaxAttachmentBytes, then
    // kMinMediaBytes only when asked), and the first that fails writes the path and reason into
    // error.
    if (path.empty()) return true;
    if (!fileExists(path)) {
        error = path + " not exist";
        return false;
    }
    const std::int64_t size = platform::fileSize(path);
    if (size <= 0) {
        error = path + " is empty";
        return false;
    }
    if (size > kMaxAttachmentBytes) {
        error = path + " is too big";
        return false;
    }
    if (checkTooSmall && size < kMinMediaBytes) {
        error = path + " is too small";
        return false;
    }
    return true;
}

// ---- Progress

std::function<void(double, double)> TQChatManager::progressReporter(const std::shared_ptr<TQMessage>& message) {
    // The last percent lives in a shared_ptr so every call of one returned reporter sees it, while
    // each call to progressReporter starts again at -1. With total 200, now 50 reports 25; a later
    // now 51 gives 25 again and is skipped, so only rising percents reach the callback. A total of
    // zero or below reports nothing.
    auto last = std::make_shared<int>(-1);
    return [this, message, last](double total, double now) {
        if (total <= 0) return;
        const int percent = static_cast<int>(std::clamp(now * 100 / total, 0.0, 100.0));
        if (percent <= *last) return;
        *last = percent;
        message->setProgress(static_cast<float>(percent));
        reportProgress(message->callback(), percent);
    };
}

// ---- Upload

TQChatManager::UploadResult TQChatManager::uploadFile(const std::string& path, const char* failureText,
                                                      const std::shared_ptr<TQMessage>& message,
                                                      bool reportsProgress) {
    // Makes at most two requests. A 401 fetches a fresh bearer token, UNREACHABLE switches to the
    // host from restBaseUrl(true, true), and TRY_AGAIN repeats the same address. Any failure on
    // the second pass returns the failed outcome, and a 2xx whose reply cannot be read is never
    // retried.
    UploadResult outcome;
    std::string base = mConfigManager->restBaseUrl(true, false);
    if (base.empty()) {
        logger().error() << failureText << "no REST host";
        return outcome;
    }
    std::string url = base + "/chatfiles";
    std::string bearer = mConfigManager->getBearerToken(false);
    // continue runs the increment, so the second pass has retried set to true.
    for (bool retried = false;; retried = true) {
        // The headers are rebuilt on each pass so a bearer refreshed after a 401 is the one sent.
        TQVector<std::string> headers;
        headers.push_back("Authorization:" + bearer);
        TQHttpRequest request(url, headers, path, transferTimeoutSeconds());
        std::string response;
        const int code =
            request.upload(response, reportsProgress ? progressReporter(message) : TQHttpRequest::ProgressFunction());
        if (isSuccessStatus(code)) {
            outcome.ok = attachments::readUploadReply(response, outcome.remotePath, outcome.secret);
            if (!outcome.ok) logger().error() << failureText << "the reply names no file";
            return outcome;
        }
        logger().error() << failureText << code;
        if (retried) return outcome;
        switch (code) {
        case 401:
            bearer = mConfigManager->getBearerToken(true);
            continue;
        case TQHttpRequest::UNREACHABLE:
            outcome.errorDescription = request.getErrorDescription();
            base = mConfigManager->restBaseUrl(true, true);
            if (base.empty()) return outcome;
            url = base + "/chatfiles";
            continue;
        case TQHttpRequest::TRY_AGAIN:
            outcome.errorDescription = request.getErrorDescription();
            continue;
        case TQHttpRequest::TIMEOUT:
        case TQHttpRequest::CONNECT_FAILED:
        case TQHttpRequest::REQUEST_FAILED:
            outcome.errorDescription = request.getErrorDescription();
            return outcome;
        default:
            return outcome;
        }
    }
}

// Each attachment body is checked, then its video thumbnail and its file are uploaded, and the
// returned remote path and secret are written into the body. An invalid file sets abort and always
// reports failure; a failed upload leaves abort as it was and reports only when no retry will
// follow. true means every attachment body was uploaded.
bool TQChatManager::uploadAttachments(const std::shared_ptr<TQMessage>& message, bool willRetry, bool& abort) {
    const auto fail = [&](int code, const std::string& description) {
        message->setStatus(TQMessage::FAIL);
        reportFailure(message->callback(), message, std::make_shared<TQError>(code, description), false);
    };
    for (const std::shared_ptr<TQMessageBody>& body : message->bodies()) {
        if (!isAttachmentType(body->type())) continue;
        auto& file = static_cast<TQFileMessageBody&>(*body);
        auto* video = body->type() == TQMessageBody::VIDEO ? static_cast<TQVideoMessageBody*>(body.get()) : nullptr;
        const std::string path = file.localPath();
        const std::string thumb = video ? video->thumbnailLocalPath() : std::string();
        // Only voice and video files must reach kMinMediaBytes; images and files need only a size
        // above zero and within the maximum.
        const bool media = body->type() == TQMessageBody::VOICE || body->type() == TQMessageBody::VIDEO;

        std::string error;
        // The thumbnail is checked first and without the minimum size, so its error is the one
        // reported when both are bad.
        if (!checkAttachmentFile(thumb, error, false) || !checkAttachmentFile(path, error, media)) {
            abort = true;
            logger().error() << "uploadAttachments failed, file is invalid: " << error;
            fail(TQError::FILE_INVALID, error);
            return false;
        }
        // A failed upload ends the try: the next one uploads the message's
        // attachments again, so none is sent without its file.
        if (!thumb.empty()) {
            // The thumbnail's remote path and secret are written only after a successful upload,
            // before the main file is tried.
            const UploadResult uploaded = uploadFile(thumb, "uploadAttachments thumbnail failed: ", message, false);
            if (!uploaded.ok) {
                if (!willRetry) fail(TQError::FILE_UPLOAD_FAILED, uploaded.errorDescription);
                return false;
            }
            video->setThumbnailRemotePath(uploaded.remotePath);
            video->setThumbnailSecretKey(uploaded.secret);
        }
        if (!path.empty()) {
            const UploadResult uploaded = uploadFile(path, "uploadAttachments failed: ", message, true);
            if (!uploaded.ok) {
                if (!willRetry) fail(TQError::FILE_UPLOAD_FAILED, uploaded.errorDescription);
                return false;
            }
            file.setRemotePath(uploaded.remotePath);
            file.setSecretKey(uploaded.secret);
        }
    }
    return true;
}

// ---- Download

void TQChatManager::setAttachmentDownloadStatus(const std::shared_ptr<TQMessageBody>& body,
                                                TQFileMessageBody::TQDownloadStatus status, bool isThumbnail) {
    // The thumbnail flag counts only for images and videos. A voice body's thumbnail is its own
    // file, as in downloadTargetOf, so either flag sets its single status; other types are left
    // untouched.
    switch (body->type()) {
    case TQMessageBody::IMAGE:
        setFileOrThumbnailStatus(static_cast<TQImageMessageBody&>(*body), status, isThumbnail);
        break;
    case TQMessageBody::VIDEO:
        setFileOrThumbnailStatus(static_cast<TQVideoMessageBody&>(*body), status, isThumbnail);
        break;
    case TQMessageBody::VOICE:
    case TQMessageBody::FILE:
        static_cast<TQFileMessageBody&>(*body).setDownloadStatus(status);
        break;
    default:
        break;
    }
}

// Empty when no path helper exists or the user name is no safe path component; otherwise the
// user's own folder inside the download path.
std::string TQChatManager::userDownloadFolder(const std::string& user) const {
    const std::shared_ptr<TQPathUtil> paths = mConfigManager->getPathUtil();
    if (!paths || !platform::isSafePathComponent(user)) return std::string();
    return paths->getDownloadPath() + "/" + user;
}

// Every attachment body is marked DOWNLOADING, fetched into a temporary file and renamed onto its
// local path. A bad address, path or secret skips only that body, while a failed temporary file,
// download or rename stops the loop. A user who logged out meanwhile gets no failure reports, and
// the message is saved at the end only if the same user is still logged in and the manager is not
// closing.
void TQChatManager::downloadAttachments(const std::shared_ptr<TQMessage>& message, bool isThumbnail, bool notify) {
    logger().warn() << "downloadAttachments: " << message->msgId() << " isThumbnail: " << (isThumbnail ? 1 : 0);
    const std::string user = mConfigManager->getLoginUser();
    const std::string folder = userDownloadFolder(user);
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    // Without chat configs the address is rehosted as plain HTTP.
    const bool usingHttps = configs && configs->getUsingHttps();
    const std::shared_ptr<TQCallback> callback = message->callback();
    // The status is set even without notify; the callback and listeners hear the failure only when
    // notify is set.
    const auto failed = [&](const std::shared_ptr<TQMessageBody>& body, const std::string& description) {
        setAttachmentDownloadStatus(body, TQFileMessageBody::FAILED, isThumbnail);
        if (notify)
            reportFailure(callback, message, std::make_shared<TQError>(TQError::FILE_DOWNLOAD_FAILED, description),
                          true);
    };

    for (const std::shared_ptr<TQMessageBody>& body : message->bodies()) {
        if (!isAttachmentType(body->type())) continue;
        // Checked on each pass, so a logout or a close during one download stops the rest.
        if (!isLoggedInUser(user) || mClosing) break;
        setAttachmentDownloadStatus(body, TQFileMessageBody::DOWNLOADING, isThumbnail);
        // Without a callback, listeners are told of the DOWNLOADING status through the attachments
        // status change.
        if (!callback && notify) notifyAttachmentsStatusChanged(message, std::make_shared<TQError>(TQError::NO_ERROR));

        const DownloadTarget target = downloadTargetOf(body, isThumbnail);
        // Only onto the configured REST host, and only into the user's own
        // folder: the address and the file name came from outside.
        const std::string url =
            attachments::rehostUrl(target.remotePath, mConfigManager->restBaseUrl(false, false), usingHttps);
        if (url.empty() || target.localPath.empty() || !platform::isLexicallyInside(folder, target.localPath)) {
            if (isLoggedInUser(user)) failed(body, "");
            continue;
        }
        // The secret came from a peer's message: one that would break its
        // header line sends nothing.
        if (!TQHttpRequest::isHeaderValue(target.secret)) {
            logger().error() << "downloadAttachments failed, the secret key holds CR, LF or NUL";
            if (isLoggedInUser(user)) failed(body, "the secret key holds CR, LF or NUL");
            continue;
        }
        // The download goes to a temporary file that is renamed onto localPath only after a 2xx,
        // so a partial download never sits under the attachment's name.
        const std::string temporary = attachments::createTemporaryFile(target.localPath);
        if (temporary.empty() || !platform::isLexicallyInside(folder, temporary)) {
            logger().error() << "downloadAttachments failed, no temporary file beside " << target.localPath;
            if (!temporary.empty()) platform::removeContainedFile(folder, temporary);
            if (isLoggedInUser(user)) failed(body, "");
            break;
        }
        TQHttpRequest request(url,
                              attachments::downloadHeaders(mConfigManager->getBearerToken(false), target.secret,
                                                           target.imageThumbnail),
                              temporary, transferTimeoutSeconds());
        // A redirect would take the secret elsewhere.
        request.setFollowRedirects(false);
        const int code = request.download(notify ? progressReporter(message) : TQHttpRequest::ProgressFunction());
        // A 2xx that ends after the user logged out is thrown away like a failure, with the
        // temporary file removed and nothing reported.
        if (isSuccessStatus(code) && isLoggedInUser(user)) {
            if (platform::renamePath(temporary, target.localPath)) {
                setAttachmentDownloadStatus(body, TQFileMessageBody::SUCCESS, isThumbnail);
                if (notify) reportSuccess(callback, message, true);
                continue;
            }
            logger().error() << "downloadAttachments failed, cannot move the file to " << target.localPath;
            platform::removeContainedFile(folder, temporary);
            failed(body, "");
            break;
        }
        platform::removeContainedFile(folder, temporary);
        if (isLoggedInUser(user)) {
            logger().error() << "downloadAttachments failed, error = " << code;
            failed(body, request.getErrorDescription());
        }
        break;
    }
    // The stored message receives the download statuses set above.
    if (isLoggedInUser(user) && !mClosing) mConversationManager->updateMessage(message);
}

// ---- Local names of received attachments

void TQChatManager::setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message) {
    // The local names come from the conversation's attachment folder, the remote path and the
    // display name; an image's or video's thumbnail name is built from its own remote path and the
    // main remote path. Voice and file bodies get no thumbnail path.
    const std::shared_ptr<TQPathUtil> paths = mConfigManager->getPathUtil();
    // "" for a conversation id that is no safe folder name: every path stays empty.
    const std::string folder =
        paths ? paths->getAttachmentPath(mConfigManager->getLoginUser(), message->conversationId()) : std::string();
    for (const std::shared_ptr<TQMessageBody>& body : message->bodies()) {
        if (!isAttachmentType(body->type())) continue;
        auto& file = static_cast<TQFileMessageBody&>(*body);
        const std::string remotePath = file.remotePath();
        file.setLocalPath(attachments::attachmentPath(folder, remotePath, file.displayName()));
        // The image cast is tried first; a body that is neither image nor video gets only its file
        // path.
        if (auto* image = dynamic_cast<TQImageMessageBody*>(&file))
            image->setThumbnailLocalPath(attachments::thumbnailPath(folder, image->thumbnailRemotePath(), remotePath));
        else if (auto* video = dynamic_cast<TQVideoMessageBody*>(&file))
            video->setThumbnailLocalPath(attachments::thumbnailPath(folder, video->thumbnailRemotePath(), remotePath));
    }
}

}  // namespace quorlin
