/*
 * Holds the client's settings behind accessors that each guard their own field. Text fields go
 * through readText and writeText under one shared mutex, flags and numbers are atomics, and the
 * resource path, work path and device id are fixed at construction. The private part keeps a list
 * of debug senders, compared case-insensitively under its own mutex.
 */
#include "TQChatConfigs.h"

#include <algorithm>
#include <utility>

#include "foundation/TQCoreLog.h"
#include "foundation/TQUtils.h"

namespace quorlin {

TQChatPrivateConfigs::TQChatPrivateConfigs() = default;

TQChatPrivateConfigs::~TQChatPrivateConfigs() = default;

void TQChatPrivateConfigs::setTrustedDebugSenders(const std::vector<std::string>& users) {
    // Empty names are dropped and the rest lower-cased before the lock is taken, so ["Admin", ""]
    // is stored as ["admin"]. The swap replaces the whole list at once.
    std::vector<std::string> lowered;
    for (const std::string& user : users)
        if (!user.empty()) lowered.push_back(toLowerCase(user));
    std::lock_guard<std::mutex> lock(trustedMutex);
    trustedSenders.swap(lowered);
}

std::vector<std::string> TQChatPrivateConfigs::trustedDebugSenders() const {
    std::lock_guard<std::mutex> lock(trustedMutex);
    // Returns a copy, so callers walk the list without holding the lock.
    return trustedSenders;
}

bool TQChatPrivateConfigs::isTrustedDebugSender(const std::string& user) const {
    // An empty name never matches. Other names are lower-cased the same way as the stored list, so
    // "ADMIN" matches "admin".
    if (user.empty()) return false;
    const std::string lowered = toLowerCase(user);
    std::lock_guard<std::mutex> lock(trustedMutex);
    return std::find(trustedSenders.begin(), trustedSenders.end(), lowered) != trustedSenders.end();
}

TQChatConfigs::TQChatConfigs(const std::string& resourcePath, const std::string& workPath, const std::string& appKey,
                             unsigned int deviceId)
    : resourcePath(resourcePath),
      workPath(workPath),
      appKey(appKey),
      deviceId(deviceId),
      privateSettings(std::make_unique<TQChatPrivateConfigs>()) {}

TQChatConfigs::~TQChatConfigs() = default;

std::string TQChatConfigs::readText(const std::string& field) const {
    // The copy is taken under the lock, so a concurrent writeText is never seen half done. The
    // field is passed by reference, so the lock covers the read itself.
    std::lock_guard<std::mutex> lock(mutex);
    return field;
}

void TQChatConfigs::writeText(std::string& field, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex);
    field = value;
}

// Fixed at construction, so it is read without the lock; the work path below is handled the same
// way.
std::string TQChatConfigs::getResourcePath() const { return resourcePath; }

std::string TQChatConfigs::getWorkPath() const { return workPath; }

std::string TQChatConfigs::getLogPath() const { return readText(logPath); }

void TQChatConfigs::setLogPath(const std::string& value) { writeText(logPath, value); }

std::string TQChatConfigs::getDownloadPath() const { return readText(downloadPath); }

void TQChatConfigs::setDownloadPath(const std::string& value) { writeText(downloadPath, value); }

std::string TQChatConfigs::getAppKey() const { return readText(appKey); }

void TQChatConfigs::setAppKey(const std::string& value) { writeText(appKey, value); }

std::string TQChatConfigs::getOsVersion() const { return readText(osVersion); }

void TQChatConfigs::setOsVersion(const std::string& value) { writeText(osVersion, value); }

std::string TQChatConfigs::getSdkVersion() const { return readText(sdkVersion); }

void TQChatConfigs::setSdkVersion(const std::string& value) { writeText(sdkVersion, value); }

unsigned int TQChatConfigs::getDeviceID() const { return deviceId; }

// Stored as an integer in an atomic and cast back to OSType on each read.
TQChatConfigs::OSType TQChatConfigs::getOs() { return static_cast<OSType>(os.load()); }

void TQChatConfigs::setOs(OSType value) { os.store(value); }

// The client resource shares the text mutex. An empty value makes the config manager fall back to
// DEFAULT_RESOURCE.
std::string TQChatConfigs::clientResource() { return readText(resource); }

void TQChatConfigs::setClientResource(const std::string& value) { writeText(resource, value); }

TQChatPrivateConfigs& TQChatConfigs::privateConfigs() { return *privateSettings; }

bool TQChatConfigs::getEnableConsoleLog() const { return enableConsoleLog.load(); }

void TQChatConfigs::setEnableConsoleLog(bool enabled) { enableConsoleLog.store(enabled); }

bool TQChatConfigs::getIsSandboxMode() const { return sandboxMode.load(); }

void TQChatConfigs::setIsSandboxMode(bool sandbox) { sandboxMode.store(sandbox); }

bool TQChatConfigs::getAutoAcceptFriend() const { return autoAcceptFriend.load(); }

void TQChatConfigs::setAutoAcceptFriend(bool accept) { autoAcceptFriend.store(accept); }

bool TQChatConfigs::getAutoAcceptGroup() const { return autoAcceptGroup.load(); }

void TQChatConfigs::setAutoAcceptGroup(bool accept) { autoAcceptGroup.store(accept); }

bool TQChatConfigs::getRequireReadAck() const { return requireReadAck.load(); }

void TQChatConfigs::setRequireReadAck(bool require) { requireReadAck.store(require); }

bool TQChatConfigs::getRequireDeliveryAck() const { return requireDeliveryAck.load(); }

void TQChatConfigs::setRequireDeliveryAck(bool require) { requireDeliveryAck.store(require); }

bool TQChatConfigs::getRequireServerAck() const { return requireServerAck.load(); }

void TQChatConfigs::setRequireServerAck(bool require) { requireServerAck.store(require); }

bool TQChatConfigs::getAutoConversationLoaded() const { return autoConversationLoaded.load(); }

void TQChatConfigs::setAutoConversationLoaded(bool loaded) { autoConversationLoaded.store(loaded); }

bool TQChatConfigs::getDeleteMessageAsExitGroup() const { return deleteMessageAsExitGroup.load(); }

void TQChatConfigs::setDeleteMessageAsExitGroup(bool remove) { deleteMessageAsExitGroup.store(remove); }

bool TQChatConfigs::getIsChatroomOwnerLeaveAllowed() const { return chatroomOwnerLeaveAllowed.load(); }

void TQChatConfigs::setIsChatroomOwnerLeaveAllowed(bool allowed) { chatroomOwnerLeaveAllowed.store(allowed); }

bool TQChatConfigs::getUsingHttps() { return usingHttps.load(); }

void TQChatConfigs::setUsingHttps(bool https) { usingHttps.store(https); }

bool TQChatConfigs::getUseEncryption() { return useEncryption.load(); }

void TQChatConfigs::setUseEncryption(bool use) { useEncryption.store(use); }

bool TQChatConfigs::getDeleteMessageAsExitChatRoom() { return deleteMessageAsExitChatRoom.load(); }

void TQChatConfigs::setDeleteMessageAsExitChatRoom(bool remove) { deleteMessageAsExitChatRoom.store(remove); }

bool TQChatConfigs::getSortMessageByServerTime() { return sortMessageByServerTime.load(); }

void TQChatConfigs::setSortMessageByServerTime(bool byServerTime) { sortMessageByServerTime.store(byServerTime); }

int TQChatConfigs::getNumOfMessageLoaded() const { return numOfMessageLoaded.load(); }

std::int64_t TQChatConfigs::getMaxDownloadFileSize() const { return maxDownloadFileSize.load(); }

void TQChatConfigs::setMaxDownloadFileSize(std::int64_t bytes) {
    // A size of zero or less is ignored and the old limit is kept.
    if (bytes > 0) maxDownloadFileSize.store(bytes);
}

// Unlike the download size, any count is stored, zero and negative values included.
void TQChatConfigs::setNumOfMessageLoaded(int count) { numOfMessageLoaded.store(count); }

std::shared_ptr<TQNetCallback> TQChatConfigs::getNetCallback() {
    // The callback shares the text mutex. The getter returns a shared copy, so a callback replaced
    // meanwhile stays alive for whoever still holds it.
    std::lock_guard<std::mutex> lock(mutex);
    return netCallback;
}

void TQChatConfigs::setNetCallback(std::shared_ptr<TQNetCallback> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    netCallback = std::move(callback);
}

// The level is not kept in the configs: it goes straight to the process-wide logger instance.
void TQChatConfigs::setLogLevel(TQLogLevel level) { TQCoreLog::getInstance()->setLogLevel(level); }

}  // namespace quorlin
