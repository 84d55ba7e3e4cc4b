#ifndef QUORLIN_CLIENT_TQCONFIGMANAGER_H
#define QUORLIN_CLIENT_TQCONFIGMANAGER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "TQAttributeValue.h"
#include "TQChatConfigs.h"
#include "TQError.h"
#include "TQLoginInfo.h"
#include "client/TQLogin.h"
#include "client/TQManagerBase.h"
#include "store/TQStoreSettings.h"
#include "tqstl"

namespace quorlin {

class TQDatabase;
class TQDNSManager;
class TQPathUtil;

// What every component asks about the running client: the application's
// configuration, the logged-in user's credentials and token, the settings
// kept in <work>/config.json, the path utility, the database and the
// server-list manager. "config.json" holds only those settings, never a
// password or a token. The database reads the message order through it.
class TQConfigManager : public TQManagerBase, public TQStoreSettings {
public:
    // The current user's name, password and token.
    struct LoginInfo : public TQLoginInfo {
        const std::string& loginUser() const override { return user; }
        const std::string& loginPassword() const override { return password; }
        const std::string& loginToken() const override { return token; }

        std::string user;
        std::string password;
        std::string token;
    };

    TQConfigManager(std::shared_ptr<TQDatabase> database, std::shared_ptr<TQPathUtil> pathUtil);
    // Saves the settings.
    void onLogout() override;
    ~TQConfigManager() override;
    TQConfigManager(const TQConfigManager&) = delete;
    TQConfigManager& operator=(const TQConfigManager&) = delete;

    // Stores the configuration and loads "config.json" from the work folder,
    // first copying the one shipped in the resource folder when the work
    // folder has none. Called once, before other threads use the manager.
    void init(std::shared_ptr<TQChatConfigs> configs);
    // A new path utility from the configuration's folders; the logger
    // follows its log folder and the console flag.
    void onInit();

    void setChatConfigs(std::shared_ptr<TQChatConfigs> configs);
    std::shared_ptr<TQChatConfigs> getChatConfigs() const;
    // The configuration's flag as it is now; true before init.
    bool sortMessagesByServerTime() const override;
    std::shared_ptr<TQPathUtil> getPathUtil() const;
    // Made by init; the same object from then on (empty before init).
    std::shared_ptr<TQDNSManager> getDNSManager() const;

    // From the configuration; "" or false before init.
    std::string getResourcePath() const;
    std::string getWorkPath() const;
    std::string getAppKey() const;
    bool isSandboxMode() const;
    // The configured value, or the library's default when it is empty.
    std::string getSdkVersion() const;
    std::string getClientResource() const;
    std::string getChatDomain() const;
    std::string getGroupDomain() const;

    // The login record is written by the login and the token fetch and read
    // from other threads: every access copies under a lock.
    LoginInfo getLoginInfo() const;
    // The record of a login beginning; login (null for none) is what token
    // renewals and the stored token belong to from here on.
    void setLoginInfo(const std::string& user, const std::string& password, TQLoginRef login = nullptr);
    // The login the record belongs to (null: none, or set without one).
    TQLoginRef getLogin() const;
    std::string getLoginUser() const;
    std::string getLoginPassword() const;
    std::string getLoginToken() const;
    // When the token was obtained (ms since 1970): -1 before any login, 0
    // after clearLoginInfo.
    std::int64_t getTokenTime() const;
    void setLoginToken(const std::string& token, std::int64_t tokenTime);
    // Empties user, password and token; the token time becomes 0.
    void clearLoginInfo();

    // Overwrites the value of an existing key (its type follows the value)
    // or adds the key.
    void setConfig(const std::string& key, bool value);
    void setConfig(const std::string& key, int value);
    void setConfig(const std::string& key, std::int64_t value);
    void setConfig(const std::string& key, double value);
    void setConfig(const std::string& key, const std::string& value);
    // A literal is text, not a bool.
    void setConfig(const std::string& key, const char* value);

    // The entry's text read as the asked type, whatever the entry's own
    // type. False, and `value` unchanged, when the key is missing.
    bool getConfig(const std::string& key, bool& value) const;
    bool getConfig(const std::string& key, int& value) const;
    bool getConfig(const std::string& key, std::int64_t& value) const;
    bool getConfig(const std::string& key, double& value) const;
    bool getConfig(const std::string& key, std::string& value) const;

    void removeConfig(const std::string& key);
    void clearConfigs();

    // Rewrites "config.json" as one object, keys in byte order, four-blank
    // indent. The text goes to a temporary file renamed over the old one, so
    // a crash never leaves a truncated file.
    void saveConfigs();
    // Every entry on the debug log.
    void dumpConfigs();

    // ---- REST addressing and the token

    // How long a fetched token is used before a new one is asked for:
    // six and a half days. A token time in the future counts as valid.
    static constexpr std::int64_t kTokenValidity = 561600000;
    // Seconds each attempt of the token request may take.
    static constexpr int kTokenTimeoutSeconds = 20;

    // "<scheme>://<address>[:<port>]" of the current REST host, or with
    // `nextHost` of the next one (the list may be downloaded again), and with
    // `appendAppKey` "/<org>/<app>" from the application key, each part
    // percent-encoded. "" when no REST host may be used (serving disabled,
    // no host of the type, or no next host).
    std::string restBaseUrl(bool appendAppKey, bool nextHost);
    // One token request (two attempts at most) for the user: NO_ERROR with
    // the token, or USER_AUTHENTICATION_FAILED, USER_NOT_FOUND,
    // SERVER_NOT_REACHABLE, SERVER_TIMEOUT, SERVER_UNKNOWN_ERROR, or
    // SERVER_SERVING_DISABLED when serving is disabled (nothing sent; nor
    // with SERVER_NOT_REACHABLE when there is no REST host). A new token
    // becomes the login record's token while the record is the user's (and
    // login's, when given). With a login, the request is aborted
    // (USER_NOT_LOGIN) once that login ends.
    int fetchTokenForUser(const std::string& user, const std::string& password, std::string& token,
                          const TQLoginRef& login = nullptr);
    // The "access_token" text of a token reply's body; false when the body
    // is no JSON object, names no token text, or the text cannot stand in a
    // header line (CR, LF or NUL).
    static bool readTokenReply(const std::string& body, std::string& token);
    // fetchTokenForUser; on success the token and the current time go to the
    // login record and to the user's profile in the database, but only
    // while the record is still the user's (and, with a login, while that
    // login is current): a renewal that outlives its login writes nothing
    // (USER_NOT_LOGIN). A failure leaves the cached token as it was.
    int fetchToken(const std::string& user, const std::string& password, const TQLoginRef& login = nullptr);
    // The cached token, fetched anew with the login record's credentials when
    // it is missing, older than kTokenValidity or `forceRefresh`. Before the
    // first fetch the database's copy is taken. "" when none can be had.
    std::string getToken(bool forceRefresh);
    // As getToken, reporting the fetch's error; `token` is emptied first and
    // keeps "" (or the database's copy) when a fetch fails.
    std::shared_ptr<TQError> getUserToken(std::string& token, bool forceRefresh);
    // "Bearer " + getToken(forceRefresh): the Authorization header's value.
    std::string getBearerToken(bool forceRefresh);

private:
    using ConfigMap = TQMap<std::string, std::shared_ptr<TQAttributeValue>>;

    template <class T>
    void putConfig(const std::string& key, const T& value);
    template <class T>
    bool readConfig(const std::string& key, T& value) const;
    // The entry under the key, or null.
    std::shared_ptr<TQAttributeValue> findConfig(const std::string& key) const;
    // Loads the members of a JSON object text; anything else loads nothing.
    void loadConfigs(const std::string& text);
    std::shared_ptr<TQDatabase> getDatabase() const;
    // Whether the login record is user's (and login's, when given, while it
    // is current). Under `mutex`.
    bool ownsRecord(const std::string& user, const TQLoginRef& login) const;
    // Before the first fetch (token time -1): the user's stored token, when
    // the database has one. True when it was taken.
    bool loadStoredToken();

    mutable ConfigMap configs;
    // Guards the login record, the token time and the shared pointers below.
    mutable std::mutex mutex;
    LoginInfo loginInfo;
    TQLoginRef login;
    std::int64_t tokenTime = -1;
    std::shared_ptr<TQChatConfigs> chatConfigs;
    std::shared_ptr<TQDatabase> database;
    std::shared_ptr<TQPathUtil> pathUtil;
    std::shared_ptr<TQDNSManager> dnsManager;
};

}  // namespace quorlin

#endif
