/*
 * Tests a DNS manager that parses a server list of resolver, REST and sync-IM hosts plus serving
 * settings, builds the resolver URL, downloads and saves the list, rotates through hosts and falls
 * back when a download fails. Each test runs on the RestTest fixture, whose local HTTP server
 * answers the list route and whose dns() manager keeps its list under the work directory.
 * ServerListJson builds the list texts that are either fed to parseDnsServer directly or served
 * for download. The tests read the manager's state through dnsConfigCopy and currentIndex, and use
 * the servers' request counts to prove when a download happened.
 */
#include "client/TQDNSManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RestTestSupport.h"
#include "fixtures/Files.h"
#include "fixtures/LoopbackEndpoints.h"
#include "foundation/TQConstants.h"
#include "platform/Random.h"

namespace quorlin::test {
namespace {

using Host = TQDNSManager::Host;

// Route the resolvers serve the list on; every expected resolver URL and request target below ends
// with it.
constexpr const char* kListRoute = "/quorlin/server.json";
// 2100-01-01 00:00:00 UTC.
constexpr const char* kFarFuture = "4102444800";

// Reads the numeric code of a result; throughout these tests code 0 means success.
int code(const std::shared_ptr<TQError>& error) { return error->mErrorCode; }

// A REST host given only by IP, on port 80.
ServerListHost restHost(const std::string& ip) { return ServerListHost::at(ip, 80); }

// Builds a host field by field from optional strings, so a test can leave a field out with {} or
// give it a malformed value and see how parsing treats it.
ServerListHost hostWith(std::optional<std::string> domain, std::optional<std::string> ip,
                        std::optional<std::string> port, std::optional<std::string> protocol) {
    ServerListHost host;
    host.domain = std::move(domain);
    host.ip = std::move(ip);
    host.port = std::move(port);
    host.protocol = std::move(protocol);
    return host;
}

// Gathers the REST IPs as a set, so the comparison ignores the order the hosts were shuffled into.
std::set<std::string> restIps(const TQDNSManager::DnsConfig& config) {
    std::set<std::string> ips;
    for (const Host& host : config.hosts[TQDNSManager::REST]) ips.insert(host.ip);
    return ips;
}

// A resolver URL on a port nothing listens on, so a download through it fails at the connection
// rather than with an HTTP reply.
std::string closedResolver(const ClosedPort& closed) {
    return "http://127.0.0.1:" + std::to_string(closed.port()) + kListRoute;
}

class DnsManagerTest : public RestTest {
protected:
    // A complete list (a host of each type) served by the local server,
    // which is also its resolver.
    ServerListJson completeList() { return listWithRest({&server}, server); }
};

// A host's address is its IP when one is set, otherwise its domain.
TEST_F(DnsManagerTest, HostAddressAndScheme) {
    const Host byName{"rest.example", "", 443, "https"};
    EXPECT_EQ(byName.address(), "rest.example");
    EXPECT_EQ(byName.scheme(), "https");
    // An https host given by IP is spoken to over http.
    const Host byIp{"rest.example", "10.0.0.1", 443, "https"};
    EXPECT_EQ(byIp.address(), "10.0.0.1");
    EXPECT_EQ(byIp.scheme(), "http");
    // A host given by IP with http, and no port (-1), keeps http.
    EXPECT_EQ((Host{"", "10.0.0.1", -1, "http"}).scheme(), "http");
    // A default Host has port -1, the same value parsing gives to absent or unusable ports below.
    EXPECT_EQ(Host().port, -1);
}

TEST_F(DnsManagerTest, BuildUrlBeforeAnyListUsesTheBuiltInResolvers) {
    // Other tests replace the built-in resolver addresses, so they are reset first.
    dns::testing::resetResolverAddresses();
    // The fixture's app key "org#app" shows up with '#' encoded as %23; file_version is 1 while no
    // list has given one.
    const std::string query = "?sdk_version=3.2.0&app_key=org%23app&file_version=1";
    EXPECT_EQ(dns().buildUrl(false), DEFAULT_RESOLVER_URL + query);
    EXPECT_EQ(dns().buildUrl(true), BACKUP_RESOLVER_URL + query);
    EXPECT_EQ(dns().savedListPath(), work.file("server.json"));
}

TEST_F(DnsManagerTest, BuildUrlRotatesOverTheListsResolversAndEncodesTheQuery) {
    // Space, '#' and '&' in the key must be percent-encoded, or they would end or split the query
    // parameter.
    configs->setAppKey("my org#a&b");
    ASSERT_EQ(code(dns().parseDnsServer(ServerListJson()
                                            .validBefore(kFarFuture)
                                            .fileVersion("v 2&x")
                                            .addResolver(hostWith({}, "10.0.0.1:8080", {}, "http"))
                                            .text(),
                                        false)),
              0);
    // Worked encoding: "my org#a&b" becomes my%20org%23a%26b and the list's version "v 2&x"
    // becomes v%202%26x.
    const std::string query = "?sdk_version=3.2.0&app_key=my%20org%23a%26b&file_version=v%202%26x";
    EXPECT_EQ(dns().buildUrl(false), "http://10.0.0.1:8080/quorlin/server.json" + query);
    // The backup request past the last resolver takes the default once,
    // then the rotation starts over.
    EXPECT_EQ(dns().buildUrl(true), server.url(kListRoute) + query);
    // After the wrap to the default, the resolver position is back at 0.
    EXPECT_EQ(dns().currentIndex(TQDNSManager::RESOLVER), 0u);
    EXPECT_EQ(dns().buildUrl(true), server.url(kListRoute) + query);
    // A plain request after the wrap goes to the list's only resolver again.
    EXPECT_EQ(dns().buildUrl(false), "http://10.0.0.1:8080/quorlin/server.json" + query);

    // A list without resolvers: the default address, and the position
    // never leaves the empty list.
    ASSERT_EQ(code(dns().parseDnsServer(ServerListJson().validBefore(kFarFuture).fileVersion("3").text(), false)), 0);
    // With no resolvers in the list, backup or not, every URL goes to the default resolver and the
    // index stays at 0.
    for (bool backup : {true, true, false, true}) {
        EXPECT_EQ(dns().buildUrl(backup), server.url(kListRoute) + "?sdk_version=3.2.0&app_key=my%20org%23a%26b&file_version=3");
        EXPECT_EQ(dns().currentIndex(TQDNSManager::RESOLVER), 0u);
    }
}

TEST_F(DnsManagerTest, ParseTable) {
    // Exact means the list's seconds times 1000; Extended means three days from the moment of
    // parsing; Absent means validity -1 and dns_time left alone.
    enum Validity { Exact, Extended, Absent };
    struct Case {
        const char* name;
        std::string text;
        int code;
        Validity validity;
    };
    // Loaded before each case, so a failing case can be seen to drop the earlier hosts.
    const std::string good = completeList().text();
    const std::vector<Case> cases = {
        {"future", ServerListJson().validBefore(kFarFuture).text(), 0, Exact},
        {"zero", ServerListJson().validBefore("0").text(), 0, Extended},
        {"past", ServerListJson().validBefore("1000").text(), 0, Extended},
        {"negative", ServerListJson().validBefore("-5").text(), 0, Extended},
        {"absent", ServerListJson().fileVersion("2").text(), 0, Absent},
        {"milliseconds overflow", ServerListJson().validBefore("9223372036854776").text(), 0, Absent},
        {"beyond 64 bits", ServerListJson().validBefore("99999999999999999999").text(), 0, Absent},
        {"not a number", ServerListJson().validBefore("soon").text(), 0, Absent},
        {"number, not string", R"({"valid_before":4102444800,"msync-im":{"hosts":[]}})", 0, Absent},
        {"no msync-im", ServerListJson().validBefore(kFarFuture).withoutIm().text(), 303, Absent},
        {"msync-im not an object", R"({"valid_before":"4102444800","msync-im":[]})", 303, Absent},
        {"not JSON", "{\"valid_before\":", 303, Absent},
        {"array", "[]", 303, Absent},
        {"empty", "", 303, Absent},
    };
    // Each case starts from the same loaded complete list, so one case's outcome cannot leak into
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(code(dns().parseDnsServer(good, false)), 0);
        // A marker value, so the Absent cases can show dns_time was never written.
        manager->setConfig(DNS_TIME_KEY, std::string("unset"));
        // The clock is read on both sides of the parse, since an extended validity is taken from
        // the time of the call.
        const std::int64_t before = getCurrentTimeMs();
        EXPECT_EQ(code(dns().parseDnsServer(c.text, false)), c.code);
        const std::int64_t after = getCurrentTimeMs();
        const TQDNSManager::DnsConfig config = dns().dnsConfigCopy();
        std::string dnsTime;
        manager->getConfig(DNS_TIME_KEY, dnsTime);
        switch (c.validity) {
        case Exact:
            // Worked number: 4102444800 seconds become 4102444800000 milliseconds.
            EXPECT_EQ(config.validBefore, 4102444800000LL);
            break;
        case Extended:
            // Zero, past and negative times are all pushed to now plus three days, within the
            // bounds taken around the call.
            EXPECT_GE(config.validBefore, before + kThreeDaysMs);
            EXPECT_LE(config.validBefore, after + kThreeDaysMs);
            break;
        case Absent:
            // The "milliseconds overflow" case reads as absent because 9223372036854776 times 1000
            // is 9223372036854776000, past the int64 maximum of 9223372036854775807.
            EXPECT_EQ(config.validBefore, -1);
            EXPECT_EQ(dnsTime, "unset");
            break;
        }
        if (c.validity != Absent) {
            // Any validity that was set is stored as a string under dns_time and also written into
            // the config file.
            EXPECT_EQ(dnsTime, int64ToString(config.validBefore));
            EXPECT_NE(readFile(configFile()).find("\"dns_time\": \"" + dnsTime + "\""), std::string::npos);
        }
        // A list refused with a nonzero code clears every host list, not just the broken section.
        if (c.code != 0) {
            // The list loaded before is gone.
            for (const auto& list : config.hosts) EXPECT_TRUE(list.empty());
        }
        // In every case, accepted or refused, the earlier complete list's IM host is no longer
        // served, so getHost returns 304.
        Host host;
        EXPECT_EQ(code(dns().getHost(TQDNSManager::IM, host)), 304);
    }
}

// Parsing drops or blanks what it cannot use: an https REST host survives only when https is on,
// an invalid domain or one carrying a port is blanked, a port outside 1..65535 or unreadable
// becomes -1, and an unknown protocol becomes empty.
TEST_F(DnsManagerTest, HostsAreCheckedAndHttpsDependsOnTheSetting) {
    const std::string text =
        ServerListJson()
            .validBefore(kFarFuture)
            .deployName("dep")
            .gcmEnabled("true")
            .addRest(hostWith("rest.example", {}, "8080", "http"))
            .addRest(hostWith("secure.example", {}, {}, "https"))
            .addRest(hostWith({}, "10.0.0.5", "0", {}))
            .addRest(hostWith("bad host/x?", "10.0.0.6", "65536", "http"))
            .addRest(hostWith("ok.example", "10.0.0.7:8443", "-1", "file"))
            .addIm(hostWith({}, "10.0.0.8", "6717", "https"))
            .addIm(hostWith("im.example:443", "10.0.0.9", "abc", {}))
            .addResolver(hostWith({}, "127.0.0.1:8080", {}, {}))
            .addResolver(hostWith({}, "127.0.0.1:70000", {}, {}))
            .text();
    ASSERT_EQ(code(dns().parseDnsServer(text, false)), 0);
    TQDNSManager::DnsConfig config = dns().dnsConfigCopy();
    EXPECT_EQ(config.deployName, "dep");
    EXPECT_TRUE(dns().isEnabledGCM());
    const auto& rest = config.hosts[TQDNSManager::REST];
    ASSERT_EQ(rest.size(), 4u);  // the https entry is dropped
    EXPECT_EQ(rest[0].domain, "rest.example");
    // A valid port string is read as a number.
    EXPECT_EQ(rest[0].port, 8080);
    EXPECT_EQ(rest[1].ip, "10.0.0.5");
    // Port "0" is out of range and becomes -1.
    EXPECT_EQ(rest[1].port, -1);
    EXPECT_EQ(rest[2].domain, "");
    // The domain "bad host/x?" is blanked while the IP stays, and port 65536 becomes -1.
    EXPECT_EQ(rest[2].ip, "10.0.0.6");
    EXPECT_EQ(rest[2].port, -1);
    EXPECT_EQ(rest[3].domain, "ok.example");
    // A REST IP may carry its own port.
    EXPECT_EQ(rest[3].ip, "10.0.0.7:8443");
    // The unknown protocol "file" becomes empty, and port "-1" reads as -1.
    EXPECT_EQ(rest[3].protocol, "");
    const auto& im = config.hosts[TQDNSManager::IM];
    ASSERT_EQ(im.size(), 2u);  // https sync hosts stay
    EXPECT_EQ(im[0].protocol, "https");
    EXPECT_EQ(im[0].port, 6717);
    // The sync connection takes no ":port" in a host.
    EXPECT_EQ(im[1].domain, "");
    EXPECT_EQ(im[1].ip, "10.0.0.9");
    // Port "abc" cannot be read and becomes -1.
    EXPECT_EQ(im[1].port, -1);
    const auto& resolvers = config.hosts[TQDNSManager::RESOLVER];
    ASSERT_EQ(resolvers.size(), 2u);
    EXPECT_EQ(resolvers[0].ip, "127.0.0.1:8080");
    // A resolver IP whose port 70000 is past 65535 is blanked, but the entry itself stays.
    EXPECT_EQ(resolvers[1].ip, "");

    // With https turned on, the same text keeps the https REST host in its list position, second.
    configs->setUsingHttps(true);
    ASSERT_EQ(code(dns().parseDnsServer(text, false)), 0);
    config = dns().dnsConfigCopy();
    ASSERT_EQ(config.hosts[TQDNSManager::REST].size(), 5u);
    EXPECT_EQ(config.hosts[TQDNSManager::REST][1].domain, "secure.example");
}

// Values of the wrong JSON type read as absent instead of failing the parse: a numeric deploy
// name, a boolean gcm flag, hosts given as an object, a numeric resolver entry or ip, and serving
// numbers that are not numeric strings.
TEST_F(DnsManagerTest, OtherJsonTypesReadAsAbsent) {
    const std::string text = R"({"valid_before":"4102444800","deploy_name":5,"gcm_enabled":true,)"
                             R"("rest":{"hosts":{"ip":"10.0.0.1"}},"resolver":{"hosts":[5,)"
                             R"({"ip":7,"domain":"r.example","port":80}]},)"
                             R"("msync-im":{"hosts":[{"ip":"10.0.0.2","port":"6717"}]},)"
                             R"("serving_config":{"serving_type":2,"idle_seconds":"30","delay_seconds":"x"}})";
    ASSERT_EQ(code(dns().parseDnsServer(text, false)), 0);
    const TQDNSManager::DnsConfig config = dns().dnsConfigCopy();
    EXPECT_EQ(config.deployName, "");
    // gcm is enabled only by the string "true", as in the test above; the JSON boolean true leaves
    // it off.
    EXPECT_FALSE(dns().isEnabledGCM());
    EXPECT_TRUE(config.hosts[TQDNSManager::REST].empty());
    ASSERT_EQ(config.hosts[TQDNSManager::RESOLVER].size(), 1u);
    // The entry's numeric ip is ignored, so its address falls back to the domain, and the numeric
    // port reads as -1.
    EXPECT_EQ(config.hosts[TQDNSManager::RESOLVER][0].address(), "r.example");
    EXPECT_EQ(config.hosts[TQDNSManager::RESOLVER][0].port, -1);
    ASSERT_EQ(config.hosts[TQDNSManager::IM].size(), 1u);
    // A numeric serving_type reads as absent and leaves normal serving.
    EXPECT_EQ(dns().servingConfig().servingType(), TQDNSManager::SERVING_NORMAL);
    EXPECT_EQ(dns().servingConfig().idleSeconds(), 30);
    // "x" cannot be read, so the delay keeps 180, the default that also shows up for idle seconds
    // in the next test.
    EXPECT_EQ(dns().servingConfig().delaySeconds(), 180);
}

TEST_F(DnsManagerTest, ServingModeFromTheList) {
    // Rotating past the last host downloads again: the same list.
    server.setServerList(completeList().serving("2"));
    // Serving "1" with idle 30 and delay 40 selects the idle-delay mode, and hosts are still given
    // out.
    ASSERT_EQ(code(dns().parseDnsServer(completeList().serving("1", "30", "40").text(), false)), 0);
    EXPECT_EQ(dns().servingConfig().servingType(), TQDNSManager::SERVING_IDLE_DELAY);
    EXPECT_EQ(dns().servingConfig().idleSeconds(), 30);
    EXPECT_EQ(dns().servingConfig().delaySeconds(), 40);
    Host host;
    EXPECT_EQ(code(dns().getCurrentHost(TQDNSManager::REST, host)), 0);

    // Serving "2" turns serving off and sets idle seconds back to 180.
    ASSERT_EQ(code(dns().parseDnsServer(completeList().serving("2").text(), false)), 0);
    EXPECT_EQ(dns().servingConfig().idleSeconds(), 180);
    // For each of the three host types, both the current-host and the next-host lookup return 305
    // and leave the host empty.
    for (auto type : {TQDNSManager::RESOLVER, TQDNSManager::IM, TQDNSManager::REST}) {
        Host none;
        EXPECT_EQ(code(dns().getCurrentHost(type, none)), 305);
        EXPECT_EQ(code(dns().getNextAvailableHost(type, none)), 305);
        EXPECT_EQ(none.address(), "");
    }
    // Two refused lookups for each of three types log the disabled message at least six times.
    EXPECT_GE(countContaining(logLines(), "TQDNSManager::getCurrentHost: Serving is disabled"), 6u);

    // Clearing the config also resets the serving mode to normal.
    dns().clearDnsConfig();
    EXPECT_EQ(dns().servingConfig().servingType(), TQDNSManager::SERVING_NORMAL);
}

TEST_F(DnsManagerTest, DownloadSavesTheListAsReceivedAndTheNextStartReloadsIt) {
    LocalHttpServer resolver;
    // The list names a second resolver so a later download can be traced to it; the trailing
    // newline and space test that the text is saved unchanged.
    const std::string text = listWithRest({&server}, resolver).text() + "\n ";
    server.setServerListText(text);
    ASSERT_EQ(code(dns().getDnsListFromServer()), 0);
    const auto downloads = server.requestsTo(kListRoute);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].target, "/quorlin/server.json?sdk_version=3.2.0&app_key=org%23app&file_version=1");
    EXPECT_EQ(downloads[0].method, "GET");
    // Saved byte for byte, with no ".tmp" file left next to it.
    EXPECT_EQ(readFile(savedList()), text);
    EXPECT_FALSE(fileExists(savedList() + ".tmp"));
    std::string dnsTime;
    ASSERT_TRUE(manager->getConfig(DNS_TIME_KEY, dnsTime));
    // dns_time matches the list's validity, both in memory and in the config file.
    EXPECT_EQ(dnsTime, int64ToString(dns().dnsConfigCopy().validBefore));
    EXPECT_NE(readFile(configFile()).find("\"dns_time\": \"" + dnsTime + "\""), std::string::npos);

    // The next start reads "config.json" and the saved list: no request.
    manager = start();
    Host host;
    ASSERT_EQ(code(dns().getCurrentHost(TQDNSManager::REST, host)), 0);
    EXPECT_EQ(host.port, server.port());
    // Still one request: the restart took its hosts from disk.
    EXPECT_EQ(server.requestCount(), 1u);
    // The next download goes to the list's resolver with the list's version.
    ASSERT_EQ(code(dns().getDnsListFromServer()), 0);
    ASSERT_EQ(resolver.requestCount(), 1u);
    // file_version 7 is the version of the list built by listWithRest, now sent to that list's
    // resolver.
    EXPECT_EQ(resolver.requests()[0].target, "/quorlin/server.json?sdk_version=3.2.0&app_key=org%23app&file_version=7");
}

TEST_F(DnsManagerTest, StaleSavedListGainsThreeDaysAtEachReload) {
    // A saved list whose validity has already passed, together with a past dns_time written to the
    // config file before the restart.
    writeFile(savedList(), completeList().validBefore("1000").text());
    manager->setConfig(DNS_TIME_KEY, std::string("1000000"));
    manager->saveConfigs();
    manager = start();
    const std::int64_t before = getCurrentTimeMs();
    Host host;
    ASSERT_EQ(code(dns().getCurrentHost(TQDNSManager::IM, host)), 0);
    EXPECT_EQ(host.port, 6717);
    // The stale list is accepted at start with its validity pushed three days ahead, and no
    // request is made.
    EXPECT_GE(dns().dnsConfigCopy().validBefore, before + kThreeDaysMs);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DnsManagerTest, RotationOverThreeRestHostsDownloadsAgainAfterTheLast) {
    LocalHttpServer listResolver;
    // The first download gives three REST hosts, and its resolver is a second server with a
    // different list.
    server.setServerList(ServerListJson()
                             .validFor(std::chrono::hours(24))
                             .addResolver(ServerListHost::resolverAt(LocalHttpServer::kHost, listResolver.port()))
                             .addRest(restHost("10.0.0.1"))
                             .addRest(restHost("10.0.0.2"))
                             .addRest(restHost("10.0.0.3")));
    listResolver.setServerList(
        ServerListJson().validFor(std::chrono::hours(24)).addRest(restHost("10.0.1.1")).addRest(restHost("10.0.1.2")));

    // The current host and two next hosts visit each of the three IPs once, all from a single
    // download.
    Host host;
    ASSERT_EQ(code(dns().getCurrentHost(TQDNSManager::REST, host)), 0);
    std::set<std::string> seen{host.ip};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(code(dns().getNextAvailableHost(TQDNSManager::REST, host)), 0);
        seen.insert(host.ip);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(listResolver.requestCount(), 0u);

    // Moving past the last host downloads again from the list's resolver and starts at index 0 of
    // the new list.
    ASSERT_EQ(code(dns().getNextAvailableHost(TQDNSManager::REST, host)), 0);
    EXPECT_EQ(listResolver.requestCount(), 1u);
    EXPECT_EQ(dns().currentIndex(TQDNSManager::REST), 0u);
    // Loading shuffles the order, so either of the new IPs may come first.
    EXPECT_TRUE(host.ip == "10.0.1.1" || host.ip == "10.0.1.2") << host.ip;
    EXPECT_EQ(host.ip, dns().dnsConfigCopy().hosts[TQDNSManager::REST][0].ip);
    EXPECT_EQ(countContaining(logLines(), "tried all candidates, download again"), 1u);
}

// A list of many hosts: each load shuffles it (in linear time; it once took
// seconds) and keeps every host exactly once.
TEST_F(DnsManagerTest, ShufflingALongListKeepsEveryHostOnce) {
    // 20000 hosts, each index giving a distinct address 10.a.b.c; for example i = 19999 gives
    // 10.0.79.249.
    constexpr int kHosts = 20000;
    ServerListJson list;
    list.validFor(std::chrono::hours(24));
    std::vector<std::string> listed;
    for (int i = 0; i < kHosts; ++i) {
        listed.push_back("10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
                         std::to_string(i % 250));
        list.addRest(restHost(listed.back()));
    }
    server.setServerList(list);
    // A fixed seed makes the shuffles repeatable from run to run.
    platform::seedRandom(20261213);
    ASSERT_EQ(code(dns().getDnsListFromServer()), 0);
    auto order = [&] {
        const TQDNSManager::DnsConfig config = dns().dnsConfigCopy();
        std::vector<std::string> ips;
        for (const Host& host : config.hosts[TQDNSManager::REST]) ips.push_back(host.ip);
        return ips;
    };
    const std::vector<std::string> loaded = order();
    // A second shuffle of the already loaded list must give yet another order.
    dns().randomServers();
    const std::vector<std::string> again = order();
    for (const std::vector<std::string>* ips : {&loaded, &again}) {
        // Neither order may equal the listed one, and each must still hold every host exactly
        // once.
        EXPECT_NE(*ips, listed);
        std::vector<std::string> sorted = *ips;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> expected = listed;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);
    }
    EXPECT_NE(loaded, again);
}

TEST_F(DnsManagerTest, EmptyHostListDownloadsAgainInsteadOfRunningPastItsEnd) {
    // The served list has a REST host but no IM host.
    server.setServerList(ServerListJson().validFor(std::chrono::hours(24)).addRest(restHost("10.0.0.1")));
    Host host;
    // Each next-IM call finds the empty list, downloads again instead of indexing past its end,
    // fails with 304 and keeps the index at 0.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(code(dns().getNextAvailableHost(TQDNSManager::IM, host)), 304);
        EXPECT_EQ(dns().currentIndex(TQDNSManager::IM), 0u);
    }
    // The first call loaded the list, each one downloaded it again.
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST_F(DnsManagerTest, BackupResolverAfterANetworkFailure) {
    ClosedPort closed;
    // The default resolver is a closed port, so the download goes to the backup, the local server.
    dns::testing::setResolverAddresses(closedResolver(closed), server.url(kListRoute));
    ASSERT_EQ(code(dns().getDnsListFromServer()), 0);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].query, "sdk_version=3.2.0&app_key=org%23app&file_version=1");
    // The network failure on the default resolver is logged with code -3 before the backup
    // succeeds, and the list is still saved.
    EXPECT_EQ(countContaining(logLines(), "getDnsListFromServer code: -3"), 1u);
    EXPECT_TRUE(fileExists(savedList()));
}

TEST_F(DnsManagerTest, CompleteOldListStaysWhenTheDownloadFails) {
    server.setServerList(completeList());
    ASSERT_EQ(code(dns().getDnsListFromServer()), 0);
    Host host;
    // The extra download is caused by rotating past the only IM host.
    ASSERT_EQ(code(dns().getNextAvailableHost(TQDNSManager::IM, host)), 0);  // downloads again: 2 requests
    // Both download attempts are answered 503, taking the request count from two to four.
    server.script("GET", kListRoute, HttpReply::json(503, "{}"));
    server.script("GET", kListRoute, HttpReply::json(503, "{}"));
    const auto result = dns().getDnsListFromServer();
    // The download still reports success, since the complete earlier list is kept.
    EXPECT_EQ(code(result), 0);
    EXPECT_EQ(server.requestCount(), 4u);
    EXPECT_NE(dns().dnsConfigCopy().validBefore, -1);
    ASSERT_EQ(code(dns().getCurrentHost(TQDNSManager::REST, host)), 0);
    // The kept list still gives the local server as the REST host.
    EXPECT_EQ(host.port, server.port());
}

TEST_F(DnsManagerTest, FailedDownloadReloadsTheSavedFile) {
    // The old list lacks a resolver, so it is not kept: the saved file is
    // read again.
    server.setServerList(ServerListJson().validFor(std::chrono::hours(24)).addRest(restHost("10.0.0.1")));
    ASSERT_EQ(code(dns().getDnsListFromServer()), 0);
    server.setServerListText("{\"valid_before\":\"4102444800\"}");  // no msync-im: refused
    EXPECT_EQ(code(dns().getDnsListFromServer()), 0);
    // Three requests in all, and afterwards the REST hosts are those of the saved file.
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(restIps(dns().dnsConfigCopy()), std::set<std::string>{"10.0.0.1"});
    EXPECT_NE(dns().dnsConfigCopy().validBefore, -1);
}

TEST_F(DnsManagerTest, FailureWithoutAnyFallback) {
    ClosedPort closed;
    // The backup address is empty, so a network failure has nothing to fall back on and returns
    // 300.
    dns::testing::setResolverAddresses(closedResolver(closed), "");
    EXPECT_EQ(code(dns().getDnsListFromServer()), 300);
    EXPECT_EQ(dns().dnsConfigCopy().validBefore, -1);

    dns::testing::setResolverAddresses(server.url(kListRoute), "");
    // Two 500 replies, two requests, and the result 304.
    server.script("GET", kListRoute, HttpReply::json(500, "{}"));
    server.script("GET", kListRoute, HttpReply::json(500, "{}"));
    EXPECT_EQ(code(dns().getDnsListFromServer()), 304);
    EXPECT_EQ(server.requestCount(), 2u);
    Host host;
    // With no list held, a lookup downloads this unparseable text and fails with 304.
    server.setServerListText("not json");
    EXPECT_EQ(code(dns().getCurrentHost(TQDNSManager::REST, host)), 304);
}

TEST_F(DnsManagerTest, ClearThenCheckDownloadsAgain) {
    server.setServerList(completeList().serving("1"));
    // checkDNS downloads only when no valid list is held, so the second call makes no request.
    dns().checkDNS();
    EXPECT_EQ(server.requestCount(), 1u);
    dns().checkDNS();  // valid: nothing to do
    EXPECT_EQ(server.requestCount(), 1u);

    // Clearing sets validity and dns_time to -1 and resets serving, but keeps the hosts and the
    // file version.
    dns().clearDnsConfig();
    std::string dnsTime;
    manager->getConfig(DNS_TIME_KEY, dnsTime);
    EXPECT_EQ(dnsTime, "-1");
    const TQDNSManager::DnsConfig cleared = dns().dnsConfigCopy();
    EXPECT_EQ(cleared.validBefore, -1);
    EXPECT_EQ(cleared.hosts[TQDNSManager::REST].size(), 1u);
    EXPECT_EQ(cleared.fileVersion, "7");
    EXPECT_EQ(dns().servingConfig().servingType(), TQDNSManager::SERVING_NORMAL);
    Host host;
    // getHost refuses the hosts that are kept once validity is -1.
    EXPECT_EQ(code(dns().getHost(TQDNSManager::REST, host)), 304);

    dns().checkDNS();
    EXPECT_EQ(server.requestCount(), 2u);
    // Both downloads by checkDNS logged the no-saved-list message.
    EXPECT_EQ(countContaining(logLines(), "no saved dns list, download it"), 2u);
}

TEST_F(DnsManagerTest, SandboxModeNeverDownloads) {
    configs->setIsSandboxMode(true);
    Host host;
    // In sandbox mode a lookup fails with 304 and makes no request.
    EXPECT_EQ(code(dns().getCurrentHost(TQDNSManager::REST, host)), 304);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DnsManagerTest, FixedServersWhenTheListIsSwitchedOff) {
    TQChatPrivateConfigs& fixed = configs->privateConfigs();
    fixed.enableDnsConfig = false;
    Host host;
    // With the list switched off and no fixed servers set yet, a lookup fails with 304.
    EXPECT_EQ(code(dns().getCurrentHost(TQDNSManager::REST, host)), 304);
    fixed.restServer = "10.1.1.1";
    fixed.chatServer = "10.1.1.2";
    fixed.chatPort = 6717;
    fixed.dnsServer = "10.1.1.3";
    struct Case {
        TQDNSManager::HostType type;
        std::string ip;
        int port;
        std::string protocol;
    };
    // REST and resolver fixed hosts carry http and no port, while the IM host carries the chat
    // port and no protocol.
    for (const Case& c : {Case{TQDNSManager::REST, "10.1.1.1", -1, "http"}, Case{TQDNSManager::IM, "10.1.1.2", 6717, ""},
                          Case{TQDNSManager::RESOLVER, "10.1.1.3", -1, "http"}}) {
        // The current-host and the next-host lookups give the same fixed host.
        for (int next = 0; next < 2; ++next) {
            Host fixedHost;
            const auto result = next ? dns().getNextAvailableHost(c.type, fixedHost)
                                     : dns().getCurrentHost(c.type, fixedHost);
            EXPECT_EQ(code(result), 0);
            EXPECT_EQ(fixedHost.ip, c.ip);
            EXPECT_EQ(fixedHost.port, c.port);
            EXPECT_EQ(fixedHost.protocol, c.protocol);
        }
    }
    // The base URL carries the org/app path of the key in the first form and no path in the
    // second.
    EXPECT_EQ(manager->restBaseUrl(true, false), "http://10.1.1.1/org/app");
    EXPECT_EQ(manager->restBaseUrl(false, true), "http://10.1.1.1");
    // Fixed servers never lead to a download.
    EXPECT_EQ(server.requestCount(), 0u);
}

// Lookups, rotations and downloads from several threads: the state stays
// whole and one download runs at a time.
TEST_F(DnsManagerTest, ConcurrentLookupsRotationsAndDownloads) {
    // The list's resolver is the local server itself, so every download from any thread comes back
    // to the route below.
    const std::string text = ServerListJson()
                                 .validFor(std::chrono::hours(24))
                                 .addResolver(ServerListHost::resolverAt(LocalHttpServer::kHost, server.port()))
                                 .addRest(restHost("10.0.0.1"))
                                 .addRest(restHost("10.0.0.2"))
                                 .addIm(ServerListHost::at("10.0.0.3", 6717))
                                 .text();
    // Each download holds its answer back a little, unless another one
    // arrives meanwhile: overlapping downloads would be seen.
    std::mutex mutex;
    std::condition_variable arrived;
    int inFlight = 0;
    int mostInFlight = 0;
    server.route("GET", kListRoute, [&](const RecordedRequest&) {
        std::unique_lock<std::mutex> lock(mutex);
        // Records the highest number of downloads running at once.
        mostInFlight = std::max(mostInFlight, ++inFlight);
        arrived.notify_all();
        // Waits up to 5 ms, or less once a second download arrives, so that any overlap would be
        // counted.
        arrived.wait_for(lock, std::chrono::milliseconds(5), [&] { return inFlight > 1; });
        --inFlight;
        return HttpReply::json(200, text);
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads of fifteen steps each; (t + i) % 4 gives the four threads distinct kinds of
    // call at every step, so all four kinds always run together.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                Host host;
                int result = 0;
                switch ((t + i) % 4) {
                case 0:
                    result = code(dns().getNextAvailableHost(TQDNSManager::REST, host));
                    break;
                case 1:
                    result = code(dns().getCurrentHost(TQDNSManager::IM, host));
                    break;
                case 2:
                    result = code(dns().getDnsListFromServer());
                    break;
                default:
                    dns().buildUrl(i % 2 == 0);
                    result = code(dns().getCurrentHost(TQDNSManager::REST, host));
                }
                // Counted atomically, since every thread may add to it.
                if (result != 0) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Downloads never overlapped.
    EXPECT_EQ(mostInFlight, 1);
    // The saved file holds exactly the served text, not a mix of writes.
    EXPECT_EQ(readFile(savedList()), text);
}

}  // namespace
}  // namespace quorlin::test
