#ifndef QUORLIN_CHAT_TQCHATDEBUGCOMMANDS_H
#define QUORLIN_CHAT_TQCHATDEBUGCOMMANDS_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TQMessage.h"
#include "chat/TQChatAttachments.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionManager.h"
#include "foundation/TQTaskQueue.h"

namespace quorlin {

// Debug commands the service sends as command messages, and the log upload.
// A command is obeyed only when it came one-to-one from a sender the
// configuration trusts; its network work runs on "DebugCommandQueue" (1
// worker), off the connection worker, for the login that received it. The
// transfers follow the attachments' rules (their limit and their abort).
class TQChatDebugCommands {
public:
    // Longest connection idle and delay a debug command may ask for.
    static constexpr int kMaxDebugDelaySeconds = 86400;

    TQChatDebugCommands(std::shared_ptr<TQManagerContext> context, TQChatAttachments& attachments,
                        const std::atomic<bool>& closing);
    TQChatDebugCommands(const TQChatDebugCommands&) = delete;
    TQChatDebugCommands& operator=(const TQChatDebugCommands&) = delete;

    // Whether the message is a debug command: its first body a command whose
    // action is one of the library's. It never reaches the application.
    static bool isDebugCommand(const TQMessage& message);
    // True when the message is a debug command (isDebugCommand). It acts
    // only when it came one-to-one from a sender the configuration trusts
    // (sender: the name the server set as the item's sender; "" when it set
    // none); otherwise a warning names it. Its work belongs to login, the
    // login that received it.
    bool handleDebugCommand(const std::shared_ptr<TQMessage>& message, const std::string& sender,
                            const TQLoginRef& login);
    // Joins the log files, uploads them to the service's logger and, when
    // the upload names the file, registers it (uploadLogUUID). Runs on the
    // calling thread, for the login logged in then (if any); the joined file
    // is deleted whatever the outcome.
    void uploadLog();
    // Registers an uploaded log file with the service's device log, for the
    // login (null: none).
    void uploadLogUUID(const std::string& uuid, const TQLoginRef& login);

    // The manager is going: no work is queued from now on, and the queue is
    // joined (transfers under way abort through their checks).
    void stop();

private:
    // Adds task to the queue unless the manager is going.
    bool addQueueTask(std::function<void()> task);
    // The debug actions with effects, for a trusted sender.
    void runDebugAction(const std::string& action, const std::shared_ptr<TQMessage>& message,
                        const TQLoginRef& login);
    void retrieveServerList(const TQLoginRef& login);
    void delayConnection(long long idleSeconds, long long delaySeconds);
    void uploadLogFor(const TQLoginRef& login);

    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQConfigManager> mConfigManager;
    std::shared_ptr<TQSessionManager> mSessionManager;
    TQChatAttachments& mAttachments;
    const std::atomic<bool>& mClosing;
    // Guards taking the queue away (stop) against tasks added from the
    // connection worker.
    std::mutex mQueueMutex;
    std::shared_ptr<TQTaskQueue> mDebugQueue;
};

}  // namespace quorlin

#endif
