#ifndef QUORLIN_CLIENT_TQDNSMANAGER_H
#define QUORLIN_CLIENT_TQDNSMANAGER_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQError.h"

namespace quorlin {

class TQConfigManager;

// Tells the library which hosts to talk to. The service publishes a server
// list ("server.json") on resolver hosts naming the resolvers themselves, the
// REST hosts and the sync hosts, how long the list is valid, and a serving
// mode. The manager downloads it, saves the text as received in the work
// folder (reloaded at the next start), shuffles each host list once per load,
// hands out the current host of a type and moves to the next one when a
// caller reports a failure, downloading again once every host of a type has
// been tried. With the server list switched off (enableDnsConfig false) it
// hands out the application's fixed servers instead.
//
// Thread-safe. The list, the positions and the validity live under one state
// lock that is never held across an HTTP exchange or a call into the
// configuration manager; one download (or reload of the saved file) runs at
// a time. Hosts and ports read from a list are checked before they are kept:
// a host text the sync connection would not dial, or a port outside 1-65535,
// reads as absent.
class TQDNSManager {
public:
    enum HostType { RESOLVER = 0, IM = 1, REST = 2 };
    enum ServingType { SERVING_NORMAL = 0, SERVING_IDLE_DELAY = 1, SERVING_DISABLED = 2 };

    struct Host {
        std::string domain;
        std::string ip;  // used instead of domain when set
        int port = -1;   // -1: the list gives none
        std::string protocol;

        // ip when set, else domain.
        std::string address() const;
        // protocol, but "http" for an "https" host given by IP.
        std::string scheme() const;
    };

    // The parsed list; validBefore -1 means no list is loaded.
    struct DnsConfig {
        std::string deployName;
        std::string fileVersion = "1";
        std::int64_t validBefore = -1;
        // Indexed by HostType.
        std::array<std::vector<Host>, 3> hosts;

        void reset();
    };

    // The serving mode the list sets; read by the session manager.
    class ServingConfig {
    public:
        int servingType() const;
        int idleSeconds() const;
        int delaySeconds() const;
        // 0, 180, 180.
        void reset();
        void set(int servingType, int idleSeconds, int delaySeconds);

    private:
        mutable std::mutex mutex;
        int type = SERVING_NORMAL;
        int idle = 180;
        int delay = 180;
    };

    // `configManager` owns this manager and outlives it. The saved list is
    // <work folder>/server.json, fixed here.
    explicit TQDNSManager(TQConfigManager* configManager);
    virtual ~TQDNSManager();
    TQDNSManager(const TQDNSManager&) = delete;
    TQDNSManager& operator=(const TQDNSManager&) = delete;

    // The current host of the type, loading or downloading the list first
    // when it is missing or expired. NO_ERROR, SERVER_GET_CONFIGS_FAILED (no
    // list or no usable host) or SERVER_SERVING_DISABLED; `host` is left as
    // it came when the type's list has no entry at the current position.
    std::shared_ptr<TQError> getCurrentHost(HostType type, Host& host);
    // Moves to the next host of the type; past the last one, downloads the
    // list again and starts at the first host of the new list (the
    // download's error when that fails).
    std::shared_ptr<TQError> getNextAvailableHost(HostType type, Host& host);
    // The current host without looking at the list's age.
    std::shared_ptr<TQError> getHost(HostType type, Host& host);

    // Downloads the list (two attempts, the second through a backup resolver
    // after a network failure), parses it and saves it. When that fails, a
    // complete old list stays in use, or the saved file is reloaded.
    // NO_ERROR, SERVER_NOT_REACHABLE, SERVER_UNKNOWN_ERROR or
    // SERVER_GET_CONFIGS_FAILED.
    std::shared_ptr<TQError> getDnsListFromServer();
    // Parses a list text, or with `fromFile` the saved file (`text` is then
    // only logged). NO_ERROR, or SERVER_UNKNOWN_ERROR for a text that is no
    // list; the loaded list is then gone. A list without "valid_before"
    // parses but stays unusable.
    std::shared_ptr<TQError> parseDnsServer(const std::string& text, bool fromFile);
    // Loads the saved list or downloads one when no valid list is loaded.
    void checkDNS();
    // Forgets the list's validity ("dns_time" -1), the positions and the
    // serving mode; the host lists stay.
    void clearDnsConfig();
    // Shuffles the three host lists and puts every position back to 0.
    void randomServers();
    // The address the list is downloaded from, with its query.
    std::string buildUrl(bool useBackup);
    static std::string urlEncode(const std::string& text);

    ServingConfig& servingConfig() { return serving; }
    // checkDNS, then whether the list enables push through the cloud service.
    bool isEnabledGCM();

    // A copy of the loaded list and of the current position of a type.
    DnsConfig dnsConfigCopy() const;
    unsigned currentIndex(HostType type) const;
    const std::string& savedListPath() const { return listPath; }

private:
    struct ParsedList;

    bool serverListEnabled() const;
    // The application's fixed server of the type.
    std::shared_ptr<TQError> fixedHost(HostType type, Host& host) const;
    // getDnsListFromServer with the load lock held.
    std::shared_ptr<TQError> downloadLocked();
    // Shuffles and logs the sync hosts; state lock not held.
    void shuffleLists();
    // Stores the list's expiry as "dns_time" and saves "config.json".
    void storeValidBefore(std::int64_t validBefore);
    bool saveList(const std::string& text);
    std::string readSavedList() const;

    TQConfigManager* configManager;
    const std::string listPath;

    // Guards dnsConfig, gcmEnabled, hostIndex and the download bookkeeping.
    mutable std::mutex stateMutex;
    DnsConfig dnsConfig;
    bool gcmEnabled = false;
    std::array<unsigned, 3> hostIndex{{0, 0, 0}};
    // Completed downloads and the last result, so a caller that waited for
    // another's download takes its outcome instead of downloading again.
    std::uint64_t downloads = 0;
    TQError lastDownload;

    // Held through a whole download or reload of the saved list.
    std::mutex loadMutex;

    ServingConfig serving;
};

}  // namespace quorlin

#endif
