#ifndef QUORLIN_TQCHATCONFIGS_H
#define QUORLIN_TQCHATCONFIGS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQCallback.h"

namespace quorlin {

// Fixed servers and domains, used when the server list is switched off.
// Set them before the client is created: the texts are not locked.
class QUORLIN_API TQChatPrivateConfigs {
public:
    TQChatPrivateConfigs();
    TQChatPrivateConfigs(const TQChatPrivateConfigs&) = delete;
    TQChatPrivateConfigs& operator=(const TQChatPrivateConfigs&) = delete;
    virtual ~TQChatPrivateConfigs();

    // Use the downloaded server list; when false the servers below are used
    // (an empty address then makes the host lookup fail).
    std::atomic<bool> enableDnsConfig{true};
    // Fixed sync server.
    std::atomic<int> chatPort{-1};
    std::string chatServer;
    // Fixed REST server and server-list host.
    std::string restServer;
    std::string dnsServer;
    // JID domains of users and of groups and chat rooms; the library's
    // defaults when empty.
    std::string chatDomain;
    std::string groupDomain;

    // The users whose debug commands the library obeys (letter case
    // ignored); none by default. May be changed at any time.
    void setTrustedDebugSenders(const std::vector<std::string>& users);
    std::vector<std::string> trustedDebugSenders() const;
    bool isTrustedDebugSender(const std::string& user) const;

private:
    mutable std::mutex trustedMutex;
    std::vector<std::string> trustedSenders;
};

// What the application configures before it creates the client: folders,
// application key, device and system data, behaviour flags and limits, the
// network-state callback and the private settings. The library keeps the
// shared object and reads it when it needs a value, so a later change is
// seen at the next read. Every accessor may be called from any thread:
// flags are atomic, texts are guarded and handed out as copies.
class QUORLIN_API TQChatConfigs {
public:
    // Copied unchanged into the OS type the client announces (0 to 4, 16).
    enum OSType { OS_0 = 0, OS_1 = 1, OS_2 = 2, OS_3 = 3, OS_4 = 4, OS_16 = 16 };
    // 0 writes every line, 1 drops debug lines, 2 drops debug and info lines.
    enum TQLogLevel { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2 };

    // resourcePath: folder of the "config.json" shipped with the
    // application; workPath: the library's working folder.
    TQChatConfigs(const std::string& resourcePath, const std::string& workPath, const std::string& appKey,
                  unsigned int deviceId);
    TQChatConfigs(const TQChatConfigs&) = delete;
    TQChatConfigs& operator=(const TQChatConfigs&) = delete;
    virtual ~TQChatConfigs();

    std::string getResourcePath() const;
    std::string getWorkPath() const;
    std::string getLogPath() const;
    void setLogPath(const std::string& path);
    std::string getDownloadPath() const;
    void setDownloadPath(const std::string& path);
    // "#" separates organisation and application.
    std::string getAppKey() const;
    void setAppKey(const std::string& appKey);
    unsigned int getDeviceID() const;
    OSType getOs();
    void setOs(OSType os);
    std::string getOsVersion() const;
    void setOsVersion(const std::string& version);
    // Empty: the library's own version is announced.
    std::string getSdkVersion() const;
    void setSdkVersion(const std::string& version);
    // Resource part of the own address; "mobile" when empty.
    std::string clientResource();
    void setClientResource(const std::string& resource);
    TQChatPrivateConfigs& privateConfigs();

    bool getEnableConsoleLog() const;
    void setEnableConsoleLog(bool enabled);
    bool getIsSandboxMode() const;
    void setIsSandboxMode(bool sandbox);
    bool getAutoAcceptFriend() const;
    void setAutoAcceptFriend(bool accept);
    bool getAutoAcceptGroup() const;
    void setAutoAcceptGroup(bool accept);
    bool getRequireReadAck() const;
    void setRequireReadAck(bool require);
    bool getRequireDeliveryAck() const;
    void setRequireDeliveryAck(bool require);
    bool getRequireServerAck() const;
    void setRequireServerAck(bool require);
    bool getAutoConversationLoaded() const;
    void setAutoConversationLoaded(bool loaded);
    bool getDeleteMessageAsExitGroup() const;
    void setDeleteMessageAsExitGroup(bool remove);
    bool getIsChatroomOwnerLeaveAllowed() const;
    void setIsChatroomOwnerLeaveAllowed(bool allowed);
    bool getUsingHttps();
    void setUsingHttps(bool https);
    int getNumOfMessageLoaded() const;
    void setNumOfMessageLoaded(int count);
    bool getUseEncryption();
    void setUseEncryption(bool use);
    bool getDeleteMessageAsExitChatRoom();
    void setDeleteMessageAsExitChatRoom(bool remove);
    bool getSortMessageByServerTime();
    void setSortMessageByServerTime(bool byServerTime);
    std::shared_ptr<TQNetCallback> getNetCallback();
    void setNetCallback(std::shared_ptr<TQNetCallback> callback);

    // The most bytes one attachment download writes (a file, or a
    // thumbnail), whatever the message declares: a download past it fails
    // (403) and leaves no file. A value below 1 is ignored.
    static constexpr std::int64_t kDefaultMaxDownloadFileSize = std::int64_t{100} << 20;
    std::int64_t getMaxDownloadFileSize() const;
    void setMaxDownloadFileSize(std::int64_t bytes);

    // Handed to the logger at once; not stored here.
    void setLogLevel(TQLogLevel level);

private:
    // A copy of, or a new value for, a text that has a setter.
    std::string readText(const std::string& field) const;
    void writeText(std::string& field, const std::string& value);

    // Guards the texts and the network callback.
    mutable std::mutex mutex;
    const std::string resourcePath;
    const std::string workPath;
    std::string logPath;
    std::string downloadPath;
    std::string appKey;
    const unsigned int deviceId;
    std::atomic<int> os{OS_2};
    std::string osVersion;
    std::string sdkVersion;
    std::string resource;
    const std::unique_ptr<TQChatPrivateConfigs> privateSettings;
    std::atomic<bool> enableConsoleLog{false};
    std::atomic<bool> sandboxMode{false};
    std::atomic<bool> autoAcceptFriend{false};
    std::atomic<bool> autoAcceptGroup{true};
    std::atomic<bool> requireReadAck{true};
    std::atomic<bool> requireDeliveryAck{false};
    std::atomic<bool> requireServerAck{true};
    std::atomic<bool> autoConversationLoaded{true};
    std::atomic<bool> deleteMessageAsExitGroup{true};
    std::atomic<bool> chatroomOwnerLeaveAllowed{true};
    std::atomic<bool> usingHttps{false};
    std::atomic<int> numOfMessageLoaded{20};
    std::atomic<bool> useEncryption{false};
    std::atomic<bool> deleteMessageAsExitChatRoom{true};
    std::atomic<bool> sortMessageByServerTime{true};
    std::atomic<std::int64_t> maxDownloadFileSize{kDefaultMaxDownloadFileSize};
    std::shared_ptr<TQNetCallback> netCallback;
};

}  // namespace quorlin

#endif
