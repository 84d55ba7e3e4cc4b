// Debug commands the service sends as command messages, and the log upload.
#include "chat/TQChatDebugCommands.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <rapidjson/document.h>

#include "client/http/TQHttpRequest.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "foundation/TQUtils.h"
#include "platform/ContainedFiles.h"
#include "protocol/BaseNode.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

// The level "tq_stop_debug" goes back to: the one "tq_start_debug" found,
// at first the one that drops debug and info lines.
std::atomic<int> gRememberedLogLevel{2};

constexpr int kDefaultDelaySeconds = 180;

bool beginsWith(const std::string& text, const std::string& prefix) {
    // Strictly longer than the prefix, so an action that is only the prefix is not a match.
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The actions named in full, each with its own effect (or only its log line).
bool isExactAction(const std::string& action) {
    // Compares against each named action constant in turn; these take priority over the prefix
    // checks in runDebugAction.
    for (const std::string* known :
         {&DEBUG_ACTION_RETRIEVE_DNS, &DEBUG_ACTION_UPLOAD_DNS, &DEBUG_ACTION_CHANGE_APPKEY,
          &DEBUG_ACTION_CHANGE_SERVERS, &DEBUG_ACTION_START_DEBUG, &DEBUG_ACTION_STOP_DEBUG,
          &DEBUG_ACTION_UPLOAD_LOG, &DEBUG_ACTION_PRINT_USER})
        if (action == *known) return true;
    return false;
}

int clampDelay(long long seconds) {
    // Clamped before the cast, so the int conversion cannot overflow. For example, -5 becomes 0
    // and 100000 becomes kMaxDebugDelaySeconds (86400).
    return static_cast<int>(std::clamp<long long>(seconds, 0, TQChatDebugCommands::kMaxDebugDelaySeconds));
}

// The first uuid of an upload reply's "entities"; "" when there is none.
std::string firstUuid(const std::string& reply) {
    // For example, {"entities":[{"uuid":"a1"}]} gives "a1". Any other shape, such as an empty
    // array, a non-object entry or a non-string uuid, gives "".
    rapidjson::Document document;
    if (!parseJson(reply, document) || !document.IsObject()) return std::string();
    const auto entities = document.FindMember("entities");
    if (entities == document.MemberEnd() || !entities->value.IsArray() || entities->value.Empty()) return std::string();
    const rapidjson::Value& first = entities->value[0];
    if (!first.IsObject()) return std::string();
    const auto uuid = first.FindMember("uuid");
    if (uuid == first.MemberEnd() || !uuid->value.IsString()) return std::string();
    return std::string(uuid->value.GetString(), uuid->value.GetStringLength());
}

}  // namespace

// mContext is declared before mConfigManager and mSessionManager, so by the time they are
// initialised it already holds the moved pointer and can be dereferenced.
TQChatDebugCommands::TQChatDebugCommands(std::shared_ptr<TQManagerContext> context, TQChatAttachments& attachments,
                                         const std::atomic<bool>& closing)
    : mContext(std::move(context)),
      mConfigManager(mContext->configPtr()),
      mSessionManager(mContext->sessionPtr()),
      mAttachments(attachments),
      mClosing(closing),
      mDebugQueue(TQTaskQueue::create(1, "DebugCommandQueue")) {}

void TQChatDebugCommands::stop() {
    // Taken away under the lock the receive side adds tasks under, then
    // joined outside it.
    std::shared_ptr<TQTaskQueue> debug;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // After the swap, addQueueTask sees a null queue and refuses new work. Releasing the queue
        // outside the lock means a receive-side call is not held up while running tasks finish.
        debug.swap(mDebugQueue);
    }
    debug.reset();
}

bool TQChatDebugCommands::addQueueTask(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    // The closing flag is shared with the owner, so work is refused both during teardown and after
    // stop(). runDebugAction ignores the false result, so the command is dropped without a log
    // line.
    if (mClosing || !mDebugQueue) return false;
    mDebugQueue->addTask(std::move(task));
    return true;
}

bool TQChatDebugCommands::isDebugCommand(const TQMessage& message) {
    // Only the first body counts. Its type is checked before the cast below relies on it.
    const std::vector<std::shared_ptr<TQMessageBody>> bodies = message.bodies();
    if (bodies.empty() || bodies.front()->type() != TQMessageBody::COMMAND) return false;
    const std::string action = static_cast<const TQCmdMessageBody&>(*bodies.front()).action();
    return isExactAction(action) || beginsWith(action, DEBUG_COMMAND_NAMESPACE) ||
           beginsWith(action, DEBUG_COMMAND_PREFIX);
}

bool TQChatDebugCommands::handleDebugCommand(const std::shared_ptr<TQMessage>& message, const std::string& sender,
                                             const TQLoginRef& login) {
    // Anything past this check returns true, even when it is ignored. A debug command is therefore
    // never passed on as an ordinary message.
    if (!message || !isDebugCommand(*message)) return false;
    const std::string action = static_cast<const TQCmdMessageBody&>(*message->bodies().front()).action();

    // Consumed from here on; it acts only for a sender the user trusts.
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    // All three must hold: a one-to-one chat, configs that are present, and a sender on the
    // trusted list. An empty sender is still looked up, and logged as "an unknown sender".
    const bool trusted = message->chatType() == TQMessage::SINGLE && configs &&
                         configs->privateConfigs().isTrustedDebugSender(sender);
    if (!trusted) {
        logger().warn() << "TQ DEBUG : " << protocol::BaseNode::escapedText(action) << " from "
                        << protocol::BaseNode::escapedText(sender.empty() ? std::string("an unknown sender") : sender)
                        << " ignored: not a trusted sender of a one-to-one message";
        return true;
    }
    runDebugAction(action, message, login);
    return true;
}

void TQChatDebugCommands::runDebugAction(const std::string& action, const std::shared_ptr<TQMessage>& message,
                                         const TQLoginRef& login) {
    if (isExactAction(action)) {
        // Exact actions are logged unescaped because they equal known constants; prefixed actions
        // are escaped because they can be arbitrary text.
        logger().warn() << "TQ DEBUG : " << action;
        if (action == DEBUG_ACTION_RETRIEVE_DNS) {
            // The work is the receiving login's: once it ended it does nothing.
            addQueueTask([this, login] { retrieveServerList(login); });
        } else if (action == DEBUG_ACTION_START_DEBUG) {
            // Saves the current level so that stop can restore it; level 0 then lets every line
            // through.
            gRememberedLogLevel.store(logger().getLogLevel());
            logger().setLogLevel(0);
        } else if (action == DEBUG_ACTION_STOP_DEBUG) {
            logger().setLogLevel(gRememberedLogLevel.load());
        } else if (action == DEBUG_ACTION_UPLOAD_LOG) {
            addQueueTask([this, login] {
                // Checked when the task runs, not when it is queued, so an upload queued just
                // before logout does nothing.
                if (TQLogin::isCurrent(login)) uploadLogFor(login);
            });
        } else if (action == DEBUG_ACTION_PRINT_USER) {
            logger().warn() << "print user: " << (login ? login->user() : std::string())
                            << " appkey: " << mConfigManager->getAppKey();
        }
        // The remaining exact actions have no effect beyond the log line above.
        return;
    }
    if (beginsWith(action, DEBUG_COMMAND_NAMESPACE)) {
        logger().warn() << "TQ DEBUG : " << protocol::BaseNode::escapedText(action);
        // Compares only the text after the namespace, so the action must be exactly the namespace
        // followed by the delay-connect name.
        if (action.compare(DEBUG_COMMAND_NAMESPACE.size(), std::string::npos, DEBUG_ACTION_DELAY_CONNECT) == 0) {
            // Both values start at 180 seconds; that value is used whenever getAttribute leaves
            // them unchanged, and delayConnection then clamps them.
            std::int64_t delay = kDefaultDelaySeconds;
            std::int64_t idle = kDefaultDelaySeconds;
            message->getAttribute("delay_seconds", delay);
            message->getAttribute("idle_seconds", idle);
            delayConnection(idle, delay);
        }
    }
    // Any other "tq_" action: consumed, nothing else.
}

void TQChatDebugCommands::delayConnection(long long idleSeconds, long long delaySeconds) {
    const int idle = clampDelay(idleSeconds);
    const int delay = clampDelay(delaySeconds);
    logger().warn() << "TQ DEBUG : delayConnect idle: " << idle << " delay: " << delay;
    mContext->connection().delayConnect(idle, delay);
}

void TQChatDebugCommands::retrieveServerList(const TQLoginRef& login) {
    if (!TQLogin::isCurrent(login)) return;
    const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager();
    if (!dns) return;
    // The cached config is cleared before the fetch, so the serving decision below reads only what
    // the server has just returned.
    dns->clearDnsConfig();
    const std::shared_ptr<TQError> error = dns->getDnsListFromServer();
    // A null error counts as success, the same as NO_ERROR.
    if (error && error->mErrorCode != TQError::NO_ERROR) {
        logger().warn() << "TQ DEBUG : " << DEBUG_ACTION_RETRIEVE_DNS << " failed";
        return;
    }
    // The connection is steered only for the login that asked: the steps
    // below only post to the session's workers.
    const TQLogin::Scope scope(login);
    if (!scope) return;
    switch (dns->servingConfig().servingType()) {
    case TQDNSManager::SERVING_NORMAL: {
        TQDNSManager::Host host;
        const std::shared_ptr<TQError> found = dns->getCurrentHost(TQDNSManager::IM, host);
        // Reconnects when the lookup returns no error or NO_ERROR; on a failed lookup the
        // connection is left as it is.
        if (!found || found->mErrorCode == TQError::NO_ERROR) mContext->connection().reconnect(host);
        break;
    }
    case TQDNSManager::SERVING_IDLE_DELAY:
        // The server's values go through the same clamp as a command's.
        delayConnection(dns->servingConfig().idleSeconds(), dns->servingConfig().delaySeconds());
        break;
    default:
        // Any serving type other than normal or idle-delay turns serving off.
        mSessionManager->disableServing();
        break;
    }
}

void TQChatDebugCommands::uploadLog() {
    // A blocking call: the teardown waits for it (its transfer aborts).
    const TQCallGuard::Call call(mContext->calls());
    if (mContext->closing()) return;
    uploadLogFor(mContext->login());
}

void TQChatDebugCommands::uploadLogFor(const TQLoginRef& login) {
    const std::string logFolder = logger().getLogPath();
    // Taken before the slow compression, so it reflects the login being uploaded for.
    const TQHttpRequest::AbortCheck abort = mAttachments.abortCheckFor(login);
    // The millisecond timestamp gives each upload its own file name.
    const std::string path = logger().compressLogFiles("log" + getCurrentTimeMsString() + ".gz");
    // With nothing compressed there is nothing to send or delete.
    if (!fileExists(path)) return;
    const std::string base = mConfigManager->restBaseUrl(false, false);
    // Read before the login is checked: once the check passes, the token is
    // the login's user's.
    const std::string bearer = base.empty() ? std::string() : mConfigManager->getBearerToken(false);
    if (base.empty()) {
        logger().warn() << "TQChatManager::uploadLog(): no REST host";
    } else if (login && !login->isCurrent()) {
        logger().warn() << "TQChatManager::uploadLog(): the login has ended";
    } else {
        TQVector<std::string> headers;
        headers.push_back(TQRestCall::authorizationLine(bearer));
        TQHttpRequest request(base + "/quorlin/logger/chatfiles", headers, path,
                              TQChatAttachments::transferTimeoutSeconds());
        request.setAbortCheck(abort);
        std::string response;
        const int code = request.upload(response, TQHttpRequest::ProgressFunction());
        // Parsed only on a success code; a failure gives an empty uuid, which skips registration.
        const std::string uuid = TQRestCall::isSuccess(code) ? firstUuid(response) : std::string();
        // Only the code and the uuid: the file store's reply may carry the
        // file's share secret, and the log itself is uploaded later.
        logger().warn() << "TQChatManager::uploadLog() return code: " << code
                        << " uuid: " << protocol::BaseNode::escapedText(uuid);
        // The joined copy goes before the record: it is needed no longer.
        platform::removeContainedFile(logFolder, path);
        // The abort check is read again here, so a login that ended during the upload does not
        // register the file.
        if (!uuid.empty() && !abort()) uploadLogUUID(uuid, login);
        return;
    }
    // Both failed branches also delete the joined file; together with the success branch this
    // makes every path past the existence check remove it.
    platform::removeContainedFile(logFolder, path);
}

void TQChatDebugCommands::uploadLogUUID(const std::string& uuid, const TQLoginRef& login) {
    const std::string base = mConfigManager->restBaseUrl(false, false);
    if (base.empty()) return;
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    TQMap<std::string, TQAttributeValue> params;
    // The OS is sent as an int, or 0 when there are no configs.
    params.insert({"model", TQAttributeValue(configs ? static_cast<int>(configs->getOs()) : 0)});
    params.insert({"logfile_uuid", TQAttributeValue(uuid)});
    params.insert({"sdk_version", TQAttributeValue(mConfigManager->getSdkVersion())});
    params.insert({"os_version", TQAttributeValue(configs ? configs->getOsVersion() : std::string())});
    params.insert({"login_username",
                   TQAttributeValue(login ? login->user() : mConfigManager->getLoginUser())});
    params.insert({"appkey", TQAttributeValue(mConfigManager->getAppKey())});
    params.insert({"uploadDate", TQAttributeValue(getCurrentDateTimeString())});
    TQHttpRequest request(base + "/quorlin/logger/devicelogs", TQVector<std::string>(), params,
                          TQChatAttachments::transferTimeoutSeconds());
    request.setAbortCheck(mAttachments.abortCheckFor(login));
    std::string response;
    // Only the status code is used; the response body is ignored.
    const int code = request.perform(response, "POST");
    logger().warn() << "TQChatManager::uploadLogUUID return code: " << code;
}

}  // namespace quorlin
