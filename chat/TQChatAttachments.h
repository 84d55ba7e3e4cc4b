#ifndef QUORLIN_CHAT_TQCHATATTACHMENTS_H
#define QUORLIN_CHAT_TQCHATATTACHMENTS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "TQError.h"
#include "TQMessage.h"
#include "chat/TQChatNotifier.h"
#include "chat/TQConversationManager.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerContext.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQTaskQueue.h"

namespace quorlin {

// The chat manager's attachments: uploads before a send, downloads into the
// user's download folder on "DownloadAttachmentsQueue" (2 workers), local
// names of received attachments, the local file check.
//
// Every transfer belongs to a login and aborts once it ends, once the
// manager is going (`closing`, the manager's flag) or once the client
// closes. Each download has one outcome, told once through the notifier
// (to its callback, or, without one, to the listeners): by the download
// itself, or, for one of a login that ended, USER_NOT_LOGIN.
class TQChatAttachments {
public:
    static constexpr std::int64_t kTransferTimeoutMs = 40000;
    // Attachment files: at most 10 MiB; voice and video files at least 7 bytes.
    static constexpr std::int64_t kMaxAttachmentBytes = 10485760;
    static constexpr std::int64_t kMinMediaBytes = 7;
    // Downloads queued and not yet begun: the thumbnails fetched on receipt
    // (past the bound they are dropped and stay PENDING, for the application
    // to ask for), and those the application asked for (past the bound
    // refused through their callback, FILE_DOWNLOAD_FAILED with this text).
    static constexpr std::size_t kMaxQueuedReceiptDownloads = 32;
    static constexpr std::size_t kMaxQueuedDownloads = 64;
    static constexpr const char* kTooManyDownloads = "too many downloads queued";

    TQChatAttachments(std::shared_ptr<TQManagerContext> context, TQConversationManager& conversations,
                      TQChatNotifier& notifier, const std::atomic<bool>& closing);
    TQChatAttachments(const TQChatAttachments&) = delete;
    TQChatAttachments& operator=(const TQChatAttachments&) = delete;

    // Image, video, voice and file bodies: the ones with a file.
    static bool isAttachmentType(TQMessageBody::TQMessageBodyType type);
    static bool hasAttachmentBody(const TQMessage& message);
    // The local file check before an upload: "" passes; error holds
    // path + " not exist" / " is empty" / " is too big" / " is too small".
    static bool checkAttachmentFile(const std::string& path, std::string& error, bool checkTooSmall);
    static void setAttachmentDownloadStatus(const std::shared_ptr<TQMessageBody>& body,
                                            TQFileMessageBody::TQDownloadStatus status, bool isThumbnail);
    // The transfer limit in whole seconds (libcurl's unit), at least 1.
    static int transferTimeoutSeconds();
    // What ends a transfer of the login at once: the login's end, the
    // manager going or the client closing (without a login, the work of
    // nobody logged in: the latter two only).
    TQHttpRequest::AbortCheck abortCheckFor(const TQLoginRef& login);

    // Uploads every attachment of the message for the send's login (true
    // also when it has none), setting remote paths and secrets; a transfer
    // aborts once the login ends. abort: the local file is unusable; failure:
    // the send's outcome when the upload ends it (the unusable file,
    // FILE_INVALID, or without willRetry the failed upload,
    // FILE_UPLOAD_FAILED).
    bool uploadAttachments(const std::shared_ptr<TQMessage>& message, bool willRetry, bool& abort,
                           std::shared_ptr<TQError>& failure, const TQLoginRef& login);

    // Queues the download of a message's files (or thumbnails) for login;
    // without a login it fails with USER_NOT_LOGIN at once (when it
    // reports). onReceipt: a received message's thumbnails, dropped past
    // their bound (counted in receiptDownloadsDropped); else the
    // application's, refused past theirs.
    // False when nothing was queued.
    bool queueDownload(const std::shared_ptr<TQMessage>& message, bool isThumbnail, bool notify,
                       const TQLoginRef& login, bool onReceipt = false);
    // The thumbnails of received messages dropped at their bound so far.
    std::uint64_t receiptDownloadsDropped();
    // The logout's part: every download of the ended login ends
    // (USER_NOT_LOGIN).
    void endDownloadsOfEndedLogin();

    // Local names for a received message's attachments, in its conversation's
    // folder below user's download folder (without user: the user logged in
    // now); a name from outside that is not a safe path component leaves its
    // local path empty.
    void setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message);
    void setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message, const std::string& user);

    // The manager is going: no download is queued from now on, and the queue
    // is joined (transfers under way abort through their checks).
    void stop();

private:
    struct UploadResult;
    struct Download;

    // One file to the service's file store (one retry on 401, -5, -6); it
    // aborts once the login ends.
    UploadResult uploadFile(const std::string& path, const char* failureText, const std::shared_ptr<TQMessage>& message,
                            bool reportsProgress, const TQLoginRef& login);
    // Reports progress percentages of one transfer (each value once) while
    // its login is told.
    std::function<void(double, double)> progressReporter(const std::shared_ptr<TQMessage>& message,
                                                         const TQLoginRef& login);
    // The folder every attachment write of the user stays in.
    std::string userDownloadFolder(const std::string& user) const;
    // Under mDownloadsMutex: the download is no longer counted as queued.
    void leaveDownloadQueueLocked(Download& download);
    // The download task: each body's file into its local path, through a
    // temporary file beside it, cut off past the length the message
    // declares and the configured maximum. It replaces only the body's own
    // file (an earlier download of it); anything else at the path stays,
    // the file goes under a free name beside it, and the body's path follows.
    void downloadAttachments(const std::shared_ptr<Download>& download);
    // The download's report for its body in progress: failed
    // (FILE_DOWNLOAD_FAILED with the description), or for a download whose
    // login has ended, USER_NOT_LOGIN. False when the download had ended
    // already.
    bool failDownloadBody(Download& download, const std::shared_ptr<TQMessageBody>& body,
                          const std::string& description);
    void endDownloadOfEndedLogin(Download& download);

    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQConfigManager> mConfigManager;
    TQConversationManager* const mConversationManager;
    TQChatNotifier& mNotifier;
    const std::atomic<bool>& mClosing;
    // The downloads queued or under way; their reports and states change
    // under the mutex.
    std::mutex mDownloadsMutex;
    std::list<std::shared_ptr<Download>> mDownloads;
    // Of those, the ones not begun, by kind; and the thumbnails of received
    // messages dropped at their bound so far.
    std::size_t mQueuedReceiptDownloads = 0;
    std::size_t mQueuedAskedDownloads = 0;
    std::uint64_t mReceiptDownloadsDropped = 0;
    // Guards taking the queue away (stop) against downloads queued from the
    // connection and callback workers.
    std::mutex mQueueMutex;
    std::shared_ptr<TQTaskQueue> mDownloadQueue;
};

}  // namespace quorlin

#endif
