// "config.json" as the configuration manager reads it at start, whatever
// bytes it holds: init over the work folder (or, at a first start, the copy
// shipped in the resource folder), every getter on every key the file
// names, the server-list check that reads "dns_time", then a save and the
// next start reading the saved file.
//
// Input: one option byte, then the file's bytes. Option bits:
//   1  the bytes are the shipped copy in the resource folder; the work
//      folder has none (they become the work copy byte for byte)
//   2  the server-list check runs (a download it starts goes to a closed
//      port)
// A setting reads back as the file's last member of that key with a
// supported value (text, true/false, an int, a double); every getter of
// every type answers for it without fault, and a missing key leaves the
// value alone. The saved file is one JSON object, and the next start reads
// every setting from it unchanged. Nothing but "config.json" (and the
// server list's "server.json") appears in the work folder.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "FuzzClientSupport.h"
#include "client/TQDNSManager.h"
#include "client/TextFiles.h"
#include "foundation/TQConstants.h"
#include "foundation/TQJson.h"

using namespace quorlin;
using quorlin::test::require;

namespace {

enum Option : uint8_t { kShippedCopy = 1, kServerListCheck = 2 };

using Setting = std::variant<std::string, bool, int, double>;

// What the file should load: the last member of each key whose value is of
// a supported type.
std::map<std::string, Setting> expectedSettings(const std::string& text) {
    std::map<std::string, Setting> settings;
    rapidjson::Document document;
    if (!parseJson(text, document) || !document.IsObject()) return settings;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const std::string key(member->name.GetString(), member->name.GetStringLength());
        const rapidjson::Value& value = member->value;
        if (value.IsString())
            settings[key] = std::string(value.GetString(), value.GetStringLength());
        else if (value.IsBool())
            settings[key] = value.GetBool();
        else if (value.IsInt())
            settings[key] = value.GetInt();
        else if (value.IsDouble())
            settings[key] = value.GetDouble();
    }
    return settings;
}

bool sameDouble(double a, double b) {
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// The setting reads as its own type, and every other getter answers.
void checkSetting(const TQConfigManager& config, const std::string& key, const Setting& expected) {
    bool flag = false;
    int number = 0;
    std::int64_t wide = 0;
    double real = 0;
    std::string text;
    require(config.getConfig(key, flag) && config.getConfig(key, number) && config.getConfig(key, wide) &&
            config.getConfig(key, real) && config.getConfig(key, text));
    if (const auto* value = std::get_if<std::string>(&expected)) require(text == *value);
    if (const auto* value = std::get_if<bool>(&expected)) require(flag == *value);
    if (const auto* value = std::get_if<int>(&expected)) require(number == *value && wide == *value);
    if (const auto* value = std::get_if<double>(&expected)) require(sameDouble(real, *value));
}

void checkMissing(const TQConfigManager& config, const std::string& key) {
    int number = 7;
    std::string text = "unchanged";
    require(!config.getConfig(key, number) && number == 7);
    require(!config.getConfig(key, text) && text == "unchanged");
}

std::shared_ptr<TQConfigManager> started(test::FuzzClient& client) {
    auto config = std::make_shared<TQConfigManager>(nullptr, std::make_shared<TQPathUtil>(client.workPath(), "", ""));
    config->init(client.configPointer()->getChatConfigs());
    require(config->getDNSManager() != nullptr);
    return config;
}

void removeIfThere(const std::string& path) {
    if (platform::pathExists(path)) require(platform::removeTree(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& client = test::FuzzClient::instance();
    const uint8_t options = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string workFile = client.workPath() + "/" + CONFIG_FILE_NAME;
    const std::string shippedFile = client.configs().getResourcePath() + "/" + CONFIG_FILE_NAME;
    removeIfThere(workFile);
    removeIfThere(shippedFile);
    removeIfThere(client.workPath() + "/server.json");
    require(replaceTextFile(options & kShippedCopy ? shippedFile : workFile, text));

    const std::shared_ptr<TQConfigManager> config = started(client);
    if (options & kShippedCopy) {
        std::string copied;
        require(readTextFile(workFile, copied) && copied == text);
    }
    const std::map<std::string, Setting> expected = expectedSettings(text);
    for (const auto& [key, value] : expected) checkSetting(*config, key, value);
    if (expected.count("quorlin-fuzz-missing") == 0) checkMissing(*config, "quorlin-fuzz-missing");
    if (options & kServerListCheck) config->getDNSManager()->checkDNS();

    // The save and the next start. The server-list check may have changed
    // "dns_time" (a failed download marks the list missing): it is read
    // from the manager, not from the input.
    std::map<std::string, Setting> saved = expected;
    std::string dnsTime;
    if (config->getConfig(DNS_TIME_KEY, dnsTime) && saved.count(DNS_TIME_KEY) == 0) saved[DNS_TIME_KEY] = dnsTime;
    if (const auto found = saved.find(DNS_TIME_KEY); found != saved.end() && (options & kServerListCheck))
        found->second = dnsTime;
    config->saveConfigs();
    std::string savedText;
    require(readTextFile(workFile, savedText));
    rapidjson::Document document;
    require(parseJson(savedText, document) && document.IsObject());
    const std::shared_ptr<TQConfigManager> next = started(client);
    for (const auto& [key, value] : saved) {
        // A setting the check rewrote keeps its text; its type may differ.
        if (key == DNS_TIME_KEY && (options & kServerListCheck)) {
            std::string again;
            require(next->getConfig(key, again) && again == dnsTime);
            continue;
        }
        checkSetting(*next, key, value);
    }
    client.requireOnlyFiles({"config.json", "server.json"});
    return 0;
}
