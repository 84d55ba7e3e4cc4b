// Attachments: uploads before a send, downloads into the user's download
// folder, local names of received attachments, the local file check.
#include "chat/TQChatAttachments.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "chat/TQAttachmentFiles.h"
#include "client/http/TQHttpRequest.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "platform/ContainedFiles.h"
#include "platform/Files.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

// What one body downloads: address, secret, local file, and the length the
// message declares for it (0: none; a thumbnail the service makes has none).
struct DownloadTarget {
    std::string remotePath;
    std::string secret;
    std::string localPath;
    bool imageThumbnail = false;
    // The file itself rather than an image's or a video's thumbnail.
    bool itself = false;
    std::int64_t declaredLength = 0;
};

DownloadTarget downloadTargetOf(const std::shared_ptr<TQMessageBody>& body, bool isThumbnail) {
    const auto* file = dynamic_cast<const TQFileMessageBody*>(body.get());
    if (!file) return {};
    const DownloadTarget itself{file->remotePath(), file->secretKey(), file->localPath(), false, true,
                                file->fileLength()};
    if (!isThumbnail) return itself;
    switch (body->type()) {
    case TQMessageBody::IMAGE: {
        const auto& image = static_cast<const TQImageMessageBody&>(*body);
        return {image.thumbnailRemotePath(), image.thumbnailSecretKey(), image.thumbnailLocalPath(), true};
    }
    case TQMessageBody::VIDEO: {
        const auto& video = static_cast<const TQVideoMessageBody&>(*body);
        return {video.thumbnailRemotePath(), video.thumbnailSecretKey(), video.thumbnailLocalPath(), false};
    }
    case TQMessageBody::VOICE:  // a voice message's thumbnail is the voice itself
        return itself;
    default:  // a file has no thumbnail
        return {};
    }
}

// The state and the local path of what a download of the body writes (as
// downloadTargetOf picks it).
TQFileMessageBody::TQDownloadStatus downloadStatusOf(const TQMessageBody& body, bool itself) {
    const auto& file = static_cast<const TQFileMessageBody&>(body);
    if (itself) return file.downloadStatus();
    if (body.type() == TQMessageBody::IMAGE) return static_cast<const TQImageMessageBody&>(body).thumbnailDownloadStatus();
    return static_cast<const TQVideoMessageBody&>(body).thumbnailDownloadStatus();
}

std::string downloadPathOf(const TQMessageBody& body, bool itself) {
    const auto& file = static_cast<const TQFileMessageBody&>(body);
    if (itself) return file.localPath();
    if (body.type() == TQMessageBody::IMAGE) return static_cast<const TQImageMessageBody&>(body).thumbnailLocalPath();
    return static_cast<const TQVideoMessageBody&>(body).thumbnailLocalPath();
}

void setDownloadPath(TQMessageBody& body, bool itself, const std::string& path) {
    if (itself)
        static_cast<TQFileMessageBody&>(body).setLocalPath(path);
    else if (body.type() == TQMessageBody::IMAGE)
        static_cast<TQImageMessageBody&>(body).setThumbnailLocalPath(path);
    else
        static_cast<TQVideoMessageBody&>(body).setThumbnailLocalPath(path);
}

template <class Body>
void setFileOrThumbnailStatus(Body& body, TQFileMessageBody::TQDownloadStatus status, bool isThumbnail) {
    if (isThumbnail)
        body.setThumbnailDownloadStatus(status);
    else
        body.setDownloadStatus(status);
}

}  // namespace

TQChatAttachments::TQChatAttachments(std::shared_ptr<TQManagerContext> context, TQConversationManager& conversations,
                                     TQChatNotifier& notifier, const std::atomic<bool>& closing)
    : mContext(std::move(context)),
      mConfigManager(mContext->configPtr()),
      mConversationManager(&conversations),
      mNotifier(notifier),
      mClosing(closing),
      mDownloadQueue(TQTaskQueue::create(2, "DownloadAttachmentsQueue")) {}

void TQChatAttachments::stop() {
    // Taken away under the lock downloads are queued under, then joined
    // outside it.
    std::shared_ptr<TQTaskQueue> downloads;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        downloads.swap(mDownloadQueue);
    }
    downloads.reset();
}

bool TQChatAttachments::isAttachmentType(TQMessageBody::TQMessageBodyType type) {
    return type == TQMessageBody::IMAGE || type == TQMessageBody::VIDEO || type == TQMessageBody::VOICE ||
           type == TQMessageBody::FILE;
}

bool TQChatAttachments::hasAttachmentBody(const TQMessage& message) {
    for (const std::shared_ptr<TQMessageBody>& body : message.bodies())
        if (isAttachmentType(body->type())) return true;
    return false;
}

int TQChatAttachments::transferTimeoutSeconds() {
    return static_cast<int>(std::clamp<std::int64_t>(scaledMs(kTransferTimeoutMs) / 1000, 1, INT_MAX));
}

struct TQChatAttachments::UploadResult {
    bool ok = false;
    std::string remotePath;
    std::string secret;
    std::string errorDescription;
};

// One download of a message's files (or thumbnails), from its queueing to
// its end.
struct TQChatAttachments::Download {
    Download(std::shared_ptr<TQMessage> message, bool isThumbnail, bool notify, TQLoginRef login, bool onReceipt)
        : message(std::move(message)),
          isThumbnail(isThumbnail),
          notify(notify),
          login(std::move(login)),
          onReceipt(onReceipt) {}

    const std::shared_ptr<TQMessage> message;
    const bool isThumbnail;
    // Whether it reports (to the message's callback, else the listeners).
    const bool notify;
    const TQLoginRef login;
    // A thumbnail fetched on receipt, not one the application asked for.
    const bool onReceipt;
    // Under mDownloadsMutex: counted among the queued ones, not begun.
    bool queued = false;
    // Under mDownloadsMutex: a body began; the body in progress (null
    // between bodies); nothing more is told or set.
    bool started = false;
    std::shared_ptr<TQMessageBody> current;
    bool ended = false;
    // Under mDownloadsMutex: its one outcome was told (the first failure,
    // or success once every body is in).
    bool told = false;
};

// ---- The local file check

bool TQChatAttachments::checkAttachmentFile(const std::string& path, std::string& error, bool checkTooSmall) {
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

std::function<void(double, double)> TQChatAttachments::progressReporter(const std::shared_ptr<TQMessage>& message,
                                                                        const TQLoginRef& login) {
    auto last = std::make_shared<int>(-1);
    return [this, message, login, last](double total, double now) {
        if (total <= 0) return;
        const int percent = static_cast<int>(std::clamp(now * 100 / total, 0.0, 100.0));
        if (percent <= *last) return;
        *last = percent;
        message->setProgress(static_cast<float>(percent));
        mNotifier.reportProgress(login, message->callback(), percent);
    };
}

TQHttpRequest::AbortCheck TQChatAttachments::abortCheckFor(const TQLoginRef& login) {
    return [this, login] { return mClosing.load() || mContext->closing() || (login && !login->isCurrent()); };
}

// ---- Upload

TQChatAttachments::UploadResult TQChatAttachments::uploadFile(const std::string& path, const char* failureText,
                                                      const std::shared_ptr<TQMessage>& message, bool reportsProgress,
                                                      const TQLoginRef& login) {
    UploadResult outcome;
    // An upload belongs to a login: without one nothing is sent.
    if (!login) return outcome;
    TQRestCall call(*mConfigManager, "POST", {"chatfiles"});
    call.file(path, reportsProgress ? progressReporter(message, login) : TQHttpRequest::ProgressFunction())
        .timeout(transferTimeoutSeconds())
        .belongsTo(login)
        .abortWhen(abortCheckFor(login))
        .onFailedAttempt([failureText](const TQRestCall::Reply& failed) {
            logger().error() << failureText << failed.status;
        });
    const TQRestCall::Reply reply = call.run();
    if (reply.ok()) {
        outcome.ok = attachments::readUploadReply(reply.body, outcome.remotePath, outcome.secret);
        if (!outcome.ok) logger().error() << failureText << "the reply names no file";
        return outcome;
    }
    switch (reply.status) {
    case TQHttpRequest::UNREACHABLE:
    case TQHttpRequest::TRY_AGAIN:
    case TQHttpRequest::TIMEOUT:
    case TQHttpRequest::CONNECT_FAILED:
    case TQHttpRequest::REQUEST_FAILED:
        outcome.errorDescription = reply.error;
        break;
    default:
        break;
    }
    return outcome;
}

bool TQChatAttachments::uploadAttachments(const std::shared_ptr<TQMessage>& message, bool willRetry, bool& abort,
                                          std::shared_ptr<TQError>& failure, const TQLoginRef& login) {
    // The send's outcome: its task reports it.
    const auto fail = [&](int code, const std::string& description) {
        failure = std::make_shared<TQError>(code, description);
    };
    for (const std::shared_ptr<TQMessageBody>& body : message->bodies()) {
        if (!isAttachmentType(body->type())) continue;
        auto& file = static_cast<TQFileMessageBody&>(*body);
        auto* video = body->type() == TQMessageBody::VIDEO ? static_cast<TQVideoMessageBody*>(body.get()) : nullptr;
        const std::string path = file.localPath();
        const std::string thumb = video ? video->thumbnailLocalPath() : std::string();
        const bool media = body->type() == TQMessageBody::VOICE || body->type() == TQMessageBody::VIDEO;

        std::string error;
        if (!checkAttachmentFile(thumb, error, false) || !checkAttachmentFile(path, error, media)) {
            abort = true;
            logger().error() << "uploadAttachments failed, file is invalid: " << error;
            fail(TQError::FILE_INVALID, error);
            return false;
        }
        // A failed upload ends the try: the next one uploads the message's
        // attachments again, so none is sent without its file.
        if (!thumb.empty()) {
            const UploadResult uploaded =
                uploadFile(thumb, "uploadAttachments thumbnail failed: ", message, false, login);
            if (!uploaded.ok) {
                if (!willRetry) fail(TQError::FILE_UPLOAD_FAILED, uploaded.errorDescription);
                return false;
            }
            video->setThumbnailRemotePath(uploaded.remotePath);
            video->setThumbnailSecretKey(uploaded.secret);
        }
        if (!path.empty()) {
            const UploadResult uploaded = uploadFile(path, "uploadAttachments failed: ", message, true, login);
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

void TQChatAttachments::setAttachmentDownloadStatus(const std::shared_ptr<TQMessageBody>& body,
                                                    TQFileMessageBody::TQDownloadStatus status, bool isThumbnail) {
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

std::string TQChatAttachments::userDownloadFolder(const std::string& user) const {
    const std::shared_ptr<TQPathUtil> paths = mConfigManager->getPathUtil();
    if (!paths || !platform::isSafePathComponent(user)) return std::string();
    return paths->getDownloadPath() + "/" + user;
}

void TQChatAttachments::leaveDownloadQueueLocked(Download& download) {
    if (!download.queued) return;
    download.queued = false;
    --(download.onReceipt ? mQueuedReceiptDownloads : mQueuedAskedDownloads);
}

bool TQChatAttachments::queueDownload(const std::shared_ptr<TQMessage>& message, bool isThumbnail, bool notify,
                                      const TQLoginRef& login, bool onReceipt) {
    const auto download = std::make_shared<Download>(message, isThumbnail, notify, login, onReceipt);
    {
        // Listed while the login is current: the logout that ends it finds it.
        const TQLogin::Scope scope(login);
        if (!scope) {
            if (notify)
                mNotifier.reportFailure(message->callback(), message,
                                        std::make_shared<TQError>(TQError::USER_NOT_LOGIN), true);
            return false;
        }
        std::lock_guard<std::mutex> lock(mDownloadsMutex);
        // The network feeds the thumbnails fetched on receipt: past the bound
        // they are dropped (counted by the caller). The application's own
        // past its bound are refused: each has its outcome.
        if (onReceipt ? mQueuedReceiptDownloads >= kMaxQueuedReceiptDownloads
                      : mQueuedAskedDownloads >= kMaxQueuedDownloads) {
            if (onReceipt) {
                ++mReceiptDownloadsDropped;
                return false;
            }
            logger().error() << "downloadAttachments: " << message->msgId() << " refused, " << kMaxQueuedDownloads
                             << " downloads queued";
            mNotifier.reportFailure(message->callback(), message,
                                    std::make_shared<TQError>(TQError::FILE_DOWNLOAD_FAILED, kTooManyDownloads), true);
            return false;
        }
        download->queued = true;
        ++(onReceipt ? mQueuedReceiptDownloads : mQueuedAskedDownloads);
        mDownloads.push_back(download);
    }
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mClosing && mDownloadQueue) {
            mDownloadQueue->addTask([this, download] { downloadAttachments(download); });
            queued = true;
        }
    }
    if (!queued) {
        // This manager is going: what it would tell is silenced.
        std::lock_guard<std::mutex> lock(mDownloadsMutex);
        leaveDownloadQueueLocked(*download);
        mDownloads.remove(download);
        return false;
    }
    return true;
}

bool TQChatAttachments::failDownloadBody(Download& download, const std::shared_ptr<TQMessageBody>& body,
                                         const std::string& description) {
    std::lock_guard<std::mutex> lock(mDownloadsMutex);
    if (download.ended) return false;
    download.current.reset();
    setAttachmentDownloadStatus(body, TQFileMessageBody::FAILED, download.isThumbnail);
    if (download.notify && !std::exchange(download.told, true))
        mNotifier.reportFailure(download.message->callback(), download.message,
                                std::make_shared<TQError>(TQError::FILE_DOWNLOAD_FAILED, description), true);
    return true;
}

void TQChatAttachments::endDownloadOfEndedLogin(Download& download) {
    // Under mDownloadsMutex. The body in progress fails; a download not yet
    // told (never begun, between bodies, or all in) is told now.
    if (download.ended) return;
    download.ended = true;
    if (download.current) setAttachmentDownloadStatus(download.current, TQFileMessageBody::FAILED, download.isThumbnail);
    download.current.reset();
    if (download.notify && !std::exchange(download.told, true))
        mNotifier.reportFailure(download.message->callback(), download.message,
                                std::make_shared<TQError>(TQError::USER_NOT_LOGIN), true);
}

std::uint64_t TQChatAttachments::receiptDownloadsDropped() {
    std::lock_guard<std::mutex> lock(mDownloadsMutex);
    return mReceiptDownloadsDropped;
}

void TQChatAttachments::endDownloadsOfEndedLogin() {
    std::lock_guard<std::mutex> lock(mDownloadsMutex);
    for (const std::shared_ptr<Download>& download : mDownloads) {
        endDownloadOfEndedLogin(*download);
        leaveDownloadQueueLocked(*download);
    }
    mDownloads.clear();
}

void TQChatAttachments::downloadAttachments(const std::shared_ptr<Download>& download) {
    const std::shared_ptr<TQMessage>& message = download->message;
    const TQLoginRef& login = download->login;
    const bool isThumbnail = download->isThumbnail;
    const bool notify = download->notify;
    logger().warn() << "downloadAttachments: " << message->msgId() << " isThumbnail: " << (isThumbnail ? 1 : 0);
    {
        std::lock_guard<std::mutex> lock(mDownloadsMutex);
        leaveDownloadQueueLocked(*download);
    }
    const std::string folder = userDownloadFolder(login->user());
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    const bool usingHttps = configs && configs->getUsingHttps();
    const std::int64_t maxBytes =
        configs ? configs->getMaxDownloadFileSize() : TQChatConfigs::kDefaultMaxDownloadFileSize;
    const std::shared_ptr<TQCallback> callback = message->callback();
    // Read before the login is checked below: once that check passes, the
    // token is the login's user's.
    const std::string bearer = mConfigManager->getBearerToken(false);
    const std::string base = mConfigManager->restBaseUrl(false, false);
    // The login ended while the download was under way.
    const auto loginEnded = [&] {
        std::lock_guard<std::mutex> lock(mDownloadsMutex);
        endDownloadOfEndedLogin(*download);
        mDownloads.remove(download);
    };

    // A state set since the row was last written (a body begun, or failed).
    bool unwritten = false;
    for (const std::shared_ptr<TQMessageBody>& body : message->bodies()) {
        if (!isAttachmentType(body->type())) continue;
        if (mClosing) return;
        if (!login->isCurrent()) return loginEnded();
        const DownloadTarget target = downloadTargetOf(body, isThumbnail);
        // Whether the file at the local path is this body's own, from an
        // earlier download of it: that one is replaced, nothing else is.
        bool hadOwnFile = false;
        {
            std::lock_guard<std::mutex> lock(mDownloadsMutex);
            if (download->ended) return;
            download->started = true;
            download->current = body;
            hadOwnFile = !target.localPath.empty() &&
                         downloadStatusOf(*body, target.itself) == TQFileMessageBody::SUCCESS &&
                         downloadPathOf(*body, target.itself) == target.localPath;
            setAttachmentDownloadStatus(body, TQFileMessageBody::DOWNLOADING, isThumbnail);
            unwritten = true;
        }
        if (!callback && notify)
            mNotifier.tellStatusChanged(message, std::make_shared<TQError>(TQError::NO_ERROR), true, login);

        // Only onto the configured REST host, and only into the user's own
        // folder: the address and the file name came from outside.
        const std::string url = attachments::rehostUrl(target.remotePath, base, usingHttps);
        if (url.empty() || target.localPath.empty() || !platform::isLexicallyInside(folder, target.localPath)) {
            if (!failDownloadBody(*download, body, "")) return;
            continue;
        }
        // The secret came from a peer's message: one that would break its
        // header line sends nothing.
        if (!TQHttpRequest::isHeaderValue(target.secret)) {
            logger().error() << "downloadAttachments failed, the secret key holds CR, LF or NUL";
            if (!failDownloadBody(*download, body, "the secret key holds CR, LF or NUL")) return;
            continue;
        }
        const std::string temporary = attachments::createTemporaryFile(target.localPath);
        if (temporary.empty() || !platform::isLexicallyInside(folder, temporary)) {
            logger().error() << "downloadAttachments failed, no temporary file beside " << target.localPath;
            if (!temporary.empty()) platform::removeContainedFile(folder, temporary);
            if (!failDownloadBody(*download, body, "")) return;
            break;
        }
        TQHttpRequest request(url, attachments::downloadHeaders(bearer, target.secret, target.imageThumbnail),
                              temporary, transferTimeoutSeconds());
        // A redirect would take the secret elsewhere.
        request.setFollowRedirects(false);
        // Cut off once past what the message declares, and in any case past
        // the configured maximum: a file store must not fill the disk.
        request.setMaxBytes(target.declaredLength > 0 ? std::min(target.declaredLength, maxBytes) : maxBytes);
        // Ended at once, not waited out, when the login ends.
        request.setAbortCheck(abortCheckFor(login));
        const int code =
            request.download(notify ? progressReporter(message, login) : TQHttpRequest::ProgressFunction());
        if (mClosing) {
            platform::removeContainedFile(folder, temporary);
            return;
        }
        if (code == TQHttpRequest::ABORTED || !login->isCurrent()) {
            // A finished file of an ended login is not moved in.
            platform::removeContainedFile(folder, temporary);
            return loginEnded();
        }
        if (TQRestCall::isSuccess(code)) {
            const TQLogin::Scope scope(login);
            if (!scope) {
                platform::removeContainedFile(folder, temporary);
                return loginEnded();
            }
            std::unique_lock<std::mutex> lock(mDownloadsMutex);
            if (download->ended) {
                platform::removeContainedFile(folder, temporary);
                return;
            }
            // This body's own file (from an earlier download of it, or one
            // running beside this one) is replaced; anything else at the path
            // stays, and the file goes beside it.
            const bool madeHere =
                hadOwnFile || (downloadStatusOf(*body, target.itself) == TQFileMessageBody::SUCCESS &&
                               downloadPathOf(*body, target.itself) == target.localPath);
            std::string written;
            if (!madeHere)
                written = attachments::moveToFreeName(temporary, target.localPath);
            else if (platform::renamePath(temporary, target.localPath))
                written = target.localPath;
            if (!written.empty()) {
                if (written != target.localPath) setDownloadPath(*body, target.itself, written);
                download->current.reset();
                setAttachmentDownloadStatus(body, TQFileMessageBody::SUCCESS, isThumbnail);
                lock.unlock();
                // Stored before it is told: whoever hears of the file (or a
                // process that dies right after) finds the row naming it.
                mConversationManager->updateMessage(message);
                unwritten = false;
                continue;
            }
            lock.unlock();
            logger().error() << "downloadAttachments failed, cannot move the file to " << target.localPath;
            platform::removeContainedFile(folder, temporary);
            if (!failDownloadBody(*download, body, "")) return;
            break;
        }
        platform::removeContainedFile(folder, temporary);
        logger().error() << "downloadAttachments failed, error = " << code;
        if (!failDownloadBody(*download, body, request.getErrorDescription())) return;
        break;
    }
    if (mClosing) return;
    // The new states and paths go to the login's store; success is told
    // once every body is in, unless a failure was told already.
    const TQLogin::Scope scope(login);
    if (!scope) return loginEnded();
    bool succeeded = false;
    {
        std::lock_guard<std::mutex> lock(mDownloadsMutex);
        if (download->ended) return;
        download->ended = true;
        succeeded = notify && !std::exchange(download->told, true);
        mDownloads.remove(download);
    }
    if (unwritten) mConversationManager->updateMessage(message);
    if (succeeded) mNotifier.reportSuccess(callback, message, true);
}

// ---- Local names of received attachments

void TQChatAttachments::setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message) {
    setAttachmentLocalPaths(message, mConfigManager->getLoginUser());
}

void TQChatAttachments::setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message, const std::string& user) {
    const std::shared_ptr<TQPathUtil> paths = mConfigManager->getPathUtil();
    // "" for a conversation id that is no safe folder name: every path stays empty.
    const std::string folder = paths ? paths->getAttachmentPath(user, message->conversationId()) : std::string();
    for (const std::shared_ptr<TQMessageBody>& body : message->bodies()) {
        if (!isAttachmentType(body->type())) continue;
        auto& file = static_cast<TQFileMessageBody&>(*body);
        const std::string remotePath = file.remotePath();
        file.setLocalPath(attachments::attachmentPath(folder, remotePath, file.displayName()));
        if (auto* image = dynamic_cast<TQImageMessageBody*>(&file))
            image->setThumbnailLocalPath(attachments::thumbnailPath(folder, image->thumbnailRemotePath(), remotePath));
        else if (auto* video = dynamic_cast<TQVideoMessageBody*>(&file))
            video->setThumbnailLocalPath(attachments::thumbnailPath(folder, video->thumbnailRemotePath(), remotePath));
    }
}

}  // namespace quorlin
