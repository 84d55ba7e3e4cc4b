// A user process of the chaos exchange: one client of the exported API over
// the bundled local service, driven by the exchange over its link, one line
// a command, and telling it, one line an event, everything the client does:
//
//   login <user> <password>    -> commandmark <user> <seq>, mark <user> <rowid>,
//                                 login <user> <code> <tries> <the first try's code>
//   login <user> <password> calls <run> <lead> (<call> <network> <gap>)...
//                              -> the same, and as the login begins a run of the application's
//                                 connection calls (as appcalls below) on a thread of its own,
//                                 the first <lead> ms of real time into the login
//   send <to> <index> <kind>   -> made <owner> <index> <id> as the message goes to sendMessage,
//                                 handed <owner> <index> once the call returned
//   send <to> <index> <kind> cut  -> made ..., and once the call returned nothing more: the
//                                 process waits for its kill (a send the kill cut short)
//   logout                     -> fault ... (what the logout left wrong), loggedout <user> <messages checked>
//   lookup <peer> <index>...   -> stored <owner> <index> <id|-> <status> <rows> each, then looked
//   flush                      -> flushed (every listener call queued before it has run)
//   unread <peer>              -> unread <peer> <count>
//   pace <least> <most>        -> paced <least> <most>: from now on each call of the chat listener
//                                 takes <least> to <most> ms of real time (0 0: none)
//   list <n>                   -> calling <user> <n> as a contact listing from the server
//                                 (getContactsFromServer) begins on a thread of its own,
//                                 called <user> <n> <code> <contacts|-> once it returned
//   appcalls <run> (<call> <network> <gap>)...
//                              -> the application's connection calls, by their words
//                                 (kAppCallWords), on a thread of their own, each <gap> ms of
//                                 real time after the one before (<network>: the type the
//                                 network comes back with), then appcalled <run> <calls made>
//                                 <calls begun while a login() of this process had not returned>
//   quit                       -> bye, and the process ends
// and at any time:
//   outcome <owner> <index> <ok|fail> <code> <status> <id>   (a send's callback)
//   told <owner> <index> <code> <status> <id>                 (onMessageStatusChanged)
//   heard <user> <from> <id> <text>                           (onReceiveMessages)
//   heardcommand <user> <from> <id> <tag>                     (onReceiveCmdMessages)
//   connected <user>, disconnected <user> <code>
//   held, resumed              (the library logged that it holds reading back for the listeners,
//                               and that it reads again)
// The message a send makes says tagOf(<the user logged in>, index): as its
// text, for a command (isCommandIndex) as its tag parameter, or for a file
// (isAttachmentIndex) as the file's display name. Kind 0:
// its callback takes the outcome; 1: its callback declines it (the
// listeners hear it too); 2: it has no callback (only the listeners hear).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ChaosExchange.h"
#include "ChaosSupport.h"
// The library's exported API: what an application sees.
#include "TQCallback.h"
#include "TQChatClient.h"
#include "TQChatConfigs.h"
#include "TQChatManagerListener.h"
#include "TQClient.h"
#include "TQConnectionListener.h"
#include "TQContactManagerInterface.h"
#include "TQConversation.h"
#include "TQLogCallbackInterface.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
// Test knobs: where the server list comes from, the time scale of the
// library's waits, the seed of its engine, the process's logger (the full
// client offers no log callback of its own).
#include "client/DnsTestSeam.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "platform/Random.h"

namespace quorlin::chaos {
namespace {

// How many times a login is tried before the exchange hears it failed.
constexpr int kLoginTries = 5;
// The newest of its own file messages a lookup reads: far more than are
// ever in flight at once.
constexpr int kLookupFiles = 256;
// What the library logs as it stops reading the connection for the
// listeners (received messages past its bound wait for them), and as it
// reads again once they caught up.
constexpr const char* kHeldLine = "reading and paging held back";
constexpr const char* kResumedLine = "reading and paging go on";

// What a message says: its text, its command's tag, or its file's name.
std::string tagOfMessage(const std::shared_ptr<TQMessage>& message) {
    for (const auto& body : message->bodies()) {
        if (auto text = std::dynamic_pointer_cast<TQTextMessageBody>(body)) return text->text();
        if (auto command = std::dynamic_pointer_cast<TQCmdMessageBody>(body))
            for (const auto& [key, value] : command->params())
                if (key == kCommandTagParam) return value;
        if (auto file = std::dynamic_pointer_cast<TQFileMessageBody>(body)) return file->displayName();
    }
    return std::string();
}

// The highest number of the store's received commands (0: none yet).
long commandMarkOf(const std::string& file, std::string& error) {
    const auto rows = query(file, "SELECT ifnull(max(seq), 0) FROM received_command", error);
    return rows.empty() ? 0 : std::atol(rows[0][0].c_str());
}

// A word of a line: no spaces, never empty.
std::string word(std::string text) {
    if (text.empty()) return "-";
    for (char& c : text)
        if (c == ' ' || c == '\n') c = '_';
    return text;
}

std::string codeOf(const std::shared_ptr<TQError>& error) {
    return std::to_string(error ? error->mErrorCode : 0);
}

// Whether the exported client offers forceDisconnect (the full one does not).
template <class Exported, class = void>
struct OffersForceDisconnect : std::false_type {};
template <class Exported>
struct OffersForceDisconnect<Exported, std::void_t<decltype(std::declval<Exported&>().forceDisconnect())>>
    : std::true_type {};

// The two exported clients, used alike.
class Client {
public:
    virtual ~Client() = default;
    virtual std::shared_ptr<TQError> login(const std::string& user, const std::string& password) = 0;
    virtual void logout() = 0;
    virtual void listen(TQConnectionListener& connection, TQChatManagerListener& chat, bool on) = 0;
    virtual TQChatManagerInterface& chat() = 0;
    virtual TQContactManagerInterface& contacts() = 0;
    // One of the application's connection calls; false for one the client
    // does not offer.
    virtual bool connectionCall(AppCall call, int network) = 0;
};

template <class Exported>
class ClientOf : public Client {
public:
    explicit ClientOf(Exported* client) : mClient(client) {}
    std::shared_ptr<TQError> login(const std::string& user, const std::string& password) override {
        return mClient->login(user, password);
    }
    void logout() override { mClient->logout(); }
    void listen(TQConnectionListener& connection, TQChatManagerListener& chat, bool on) override {
        if (on) {
            mClient->addConnectionListener(&connection);
            mClient->getChatManager().addListener(&chat);
        } else {
            mClient->getChatManager().removeListener(&chat);
            mClient->removeConnectionListener(&connection);
        }
    }
    TQChatManagerInterface& chat() override { return mClient->getChatManager(); }
    TQContactManagerInterface& contacts() override { return mClient->getContactManager(); }
    bool connectionCall(AppCall call, int network) override {
        switch (call) {
        case CallReconnect:
            mClient->reconnect();
            return true;
        case CallDisconnect:
            mClient->disconnect();
            return true;
        case CallForceDisconnect:
            if constexpr (OffersForceDisconnect<Exported>::value) {
                mClient->forceDisconnect();
                return true;
            }
            return false;
        case CallNetworkGone:
            mClient->onNetworkChanged(0);
            return true;
        case CallNetworkBack:
            mClient->onNetworkChanged(network);
            return true;
        }
        return false;
    }

private:
    std::unique_ptr<Exported> mClient;
};

// One message this process made, and what it was told of it.
struct Record {
    std::string owner;
    std::size_t index = 0;
    int kind = 0;
    int login = 0;  // the login of this process it was made under
    std::shared_ptr<TQMessage> message;
    int callbacks = 0;
    int told = 0;
    bool success = false;  // what the last callback said
};

class User : public TQConnectionListener, public TQChatManagerListener, public TQLogCallbackInterface {
public:
    User(std::string work, bool fullClient, unsigned int device, std::uint64_t seed)
        : mWork(std::move(work)), mFullClient(fullClient), mDevice(device), mPaceEngine(seed) {}

    int run(double loginScale);

    void onConnect() override { emit("connected " + current()); }
    void onDisconnect(std::shared_ptr<TQError> error) override {
        emit("disconnected " + current() + " " + codeOf(error));
    }
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        lag();
        const std::string user = current();
        for (const auto& message : messages)
            emit("heard " + user + " " + word(message->from()) + " " + word(message->msgId()) + " " +
                 word(tagOfMessage(message)));
    }
    void onReceiveCmdMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        lag();
        const std::string user = current();
        for (const auto& message : messages)
            emit("heardcommand " + user + " " + word(message->from()) + " " + word(message->msgId()) + " " +
                 word(tagOfMessage(message)));
    }
    void onMessageStatusChanged(std::shared_ptr<TQMessage> message, std::shared_ptr<TQError> error) override {
        lag();
        std::string owner;
        std::size_t index = 0;
        if (!parseTag(tagOfMessage(message), owner, index)) {
            emit("fault a status change of a message this process did not make: " + word(tagOfMessage(message)));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (auto it = mRecords.find({owner, index}); it != mRecords.end()) ++it->second->told;
        }
        emit("told " + owner + " " + std::to_string(index) + " " + codeOf(error) + " " +
             std::to_string(message->status()) + " " + word(message->msgId()));
    }

    // On the logger's callback worker.
    void onLogCallback(const std::string& line) override {
        if (line.find(kHeldLine) != std::string::npos)
            emit("held");
        else if (line.find(kResumedLine) != std::string::npos)
            emit("resumed");
    }

private:
    void emit(const std::string& line) {
        // The exchange is gone: nobody is left to tell.
        if (!mLink.send(line)) std::_Exit(3);
    }
    std::string current() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUser;
    }
    void outcome(const std::shared_ptr<Record>& record, const std::shared_ptr<TQError>& error);
    // A slow listener spends its time in the call, as an application that
    // works on what it is told before it returns: in real time, which the
    // library's time scale does not shorten.
    void lag() {
        int ms = 0;
        {
            std::lock_guard<std::mutex> lock(mPaceMutex);
            if (mPaceMost <= 0) return;
            ms = std::uniform_int_distribution<int>(mPaceLeast, mPaceMost)(mPaceEngine);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void pace(int least, int most) {
        {
            std::lock_guard<std::mutex> lock(mPaceMutex);
            mPaceLeast = least;
            mPaceMost = most;
        }
        emit("paced " + std::to_string(least) + " " + std::to_string(most));
    }

    // With calls, the run begins as the first try of the login does.
    void login(const std::string& user, const std::string& password, double loginScale,
               const std::vector<std::string>& calls);
    void send(const std::string& to, std::size_t index, int kind, bool cut);
    void logout();
    void checkEndedLogin(const std::string& user, int login);
    void lookup(const std::vector<std::string>& line);
    void flush();
    void unread(const std::string& peer);
    void list(const std::string& number);
    void appCalls(const std::vector<std::string>& line);
    bool readSteps(const std::vector<std::string>& line, std::size_t first, std::vector<AppCallStep>& steps);
    void startCalls(const std::string& run, int leadMs, const std::vector<AppCallStep>& steps);

    const std::string mWork;
    const bool mFullClient;
    const unsigned int mDevice;
    LineLink mLink{kLinkDescriptor};
    TQCallbackObserverHandle mHandle;
    std::unique_ptr<Client> mClient;

    std::mutex mMutex;
    std::string mUser;  // logged in, or being logged in
    int mLogin = 0;
    std::map<std::pair<std::string, std::size_t>, std::shared_ptr<Record>> mRecords;
    // The contact listings under way or done (joined before the client goes).
    std::vector<std::thread> mListings;
    // The same of the runs of connection calls.
    std::vector<std::thread> mCallRuns;
    // A login() is under way (between its first try and its answer).
    std::atomic<bool> mLoggingIn{false};

    // The listener's pace: each call takes mPaceLeast to mPaceMost ms
    // (none while mPaceMost is 0), drawn from the process's seed.
    std::mutex mPaceMutex;
    int mPaceLeast = 0;
    int mPaceMost = 0;
    std::mt19937_64 mPaceEngine;
};

void User::outcome(const std::shared_ptr<Record>& record, const std::shared_ptr<TQError>& error) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++record->callbacks;
        record->success = !error;
    }
    const TQMessage& message = *record->message;
    emit("outcome " + record->owner + " " + std::to_string(record->index) + " " + (error ? "fail " : "ok ") +
         codeOf(error) + " " + std::to_string(message.status()) + " " + word(message.msgId()));
}

void User::login(const std::string& user, const std::string& password, double loginScale,
                 const std::vector<std::string>& calls) {
    // calls: <run> <lead> (<call> <network> <gap>)...
    std::vector<AppCallStep> steps;
    const bool withCalls = !calls.empty() && readSteps(calls, 2, steps);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mUser = user;
        ++mLogin;
    }
    // The rows already in the store: those an earlier process or login left;
    // and the same of the commands it took.
    const std::string file = storeFile(mWork, user);
    long mark = 0;
    long commandMark = 0;
    if (std::filesystem::exists(file)) {
        std::string error;
        const auto rows = query(file, "SELECT ifnull(max(rowid), 0) FROM message", error);
        if (error.empty()) commandMark = commandMarkOf(file, error);
        if (!error.empty()) emit("fault " + word(error));
        if (!rows.empty()) mark = std::atol(rows[0][0].c_str());
    }
    emit("commandmark " + user + " " + std::to_string(commandMark));
    emit("mark " + user + " " + std::to_string(mark));
    int code = -1;
    int firstCode = -1;
    int tries = 0;
    mLoggingIn = true;
    for (int attempt = 1; attempt <= kLoginTries; ++attempt) {
        std::shared_ptr<TQError> error;
        {
            // A login the calls strike runs at the exchange's own scale: a
            // disconnect during it may leave it to wait out its whole wait
            // (50 s in production), seconds at the login's scale.
            testing::ScopedTimeScale scale(attempt == 1 && withCalls ? testing::timeScale() : loginScale);
            if (attempt == 1 && withCalls) startCalls(calls[0], std::atoi(calls[1].c_str()), steps);
            error = mClient->login(user, password);
        }
        code = error ? error->mErrorCode : -1;
        if (attempt == 1) firstCode = code;
        tries = attempt;
        if (code == TQError::NO_ERROR) break;
        emit("note " + user + ": login try " + std::to_string(attempt) + " answered " + std::to_string(code));
    }
    mLoggingIn = false;
    emit("login " + user + " " + std::to_string(code) + " " + std::to_string(tries) + " " + std::to_string(firstCode));
}

void User::send(const std::string& to, std::size_t index, int kind, bool cut) {
    auto record = std::make_shared<Record>();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        record->owner = mUser;
        record->login = mLogin;
    }
    record->index = index;
    record->kind = kind;
    std::shared_ptr<TQMessageBody> body;
    if (isCommandIndex(index)) {
        auto command = std::make_shared<TQCmdMessageBody>(kCommandAction);
        command->setParams({{kCommandTagParam, tagOf(record->owner, index)}});
        body = command;
    } else if (isAttachmentIndex(index)) {
        // A small file of its own, written whole before the message is made.
        const std::string path = outboxFile(mWork, record->owner, index);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << tagOf(record->owner, index) << " attached\n";
        auto file = std::make_shared<TQFileMessageBody>(path, TQMessageBody::FILE);
        file->setDisplayName(tagOf(record->owner, index));
        body = file;
    } else {
        body = std::make_shared<TQTextMessageBody>(tagOf(record->owner, index));
    }
    record->message = TQMessage::createSendMessage(record->owner, to, body, TQMessage::SINGLE);
    if (kind != 2) {
        const bool take = kind == 0;
        std::weak_ptr<Record> weak = record;
        record->message->setCallback(std::make_shared<TQCallback>(
            mHandle,
            [this, weak, take] {
                if (auto held = weak.lock()) outcome(held, nullptr);
                return take;
            },
            [this, weak, take](std::shared_ptr<TQError> error) {
                if (auto held = weak.lock())
                    outcome(held, error ? error : std::make_shared<TQError>(TQError::SERVER_UNKNOWN_ERROR));
                return take;
            },
            nullptr));
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords[{record->owner, index}] = record;
    }
    emit("made " + record->owner + " " + std::to_string(index) + " " + record->message->msgId());
    mClient->chat().sendMessage(record->message);
    if (cut) {
        // Killed before it tells that the call returned; what the link
        // brings meanwhile goes unanswered (the exchange issues it again to
        // the next process).
        std::string ignored;
        while (mLink.receive(ignored)) continue;
        std::_Exit(3);
    }
    emit("handed " + record->owner + " " + std::to_string(index));
}

void User::logout() {
    std::string user;
    int login = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        user = mUser;
        login = mLogin;
    }
    mClient->logout();
    checkEndedLogin(user, login);
}

// Once the logout returned, every message of the ended login has its
// outcome: told once, SUCCESS or FAIL in memory and the same in the store.
void User::checkEndedLogin(const std::string& user, int login) {
    std::vector<std::shared_ptr<Record>> ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [key, record] : mRecords)
            if (record->login == login) ended.push_back(record);
    }
    std::map<std::string, int> stored;  // own rows of the store: id -> status
    std::string error;
    const auto rows = query(storeFile(mWork, user),
                            "SELECT msgid, status FROM message WHERE msgdirection = " +
                                std::to_string(TQMessage::SEND),
                            error);
    if (!error.empty()) emit("fault " + user + "'s store after the logout: " + word(error));
    for (const auto& row : rows) stored[row[0]] = std::atoi(row[1].c_str());
    int lines = 0;
    const auto fault = [&](const Record& record, const std::string& text) {
        if (++lines <= 20) emit("fault after " + user + "'s logout returned, " + tagOf(record.owner, record.index) + " " + text);
    };
    for (const auto& record : ended) {
        int callbacks = 0;
        int told = 0;
        bool success = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callbacks = record->callbacks;
            told = record->told;
            success = record->success;
        }
        const int status = record->message->status();
        if (status != TQMessage::SUCCESS && status != TQMessage::FAIL)
            fault(*record, "says " + std::to_string(status) + " in memory");
        const int wantCallbacks = record->kind == 2 ? 0 : 1;
        const int wantTold = record->kind == 0 ? 0 : 1;
        if (callbacks != wantCallbacks)
            fault(*record, "had its callback fired " + std::to_string(callbacks) + " times");
        if (told != wantTold)
            fault(*record, "had its outcome told the listeners " + std::to_string(told) + " times");
        if (callbacks == 1 && success != (status == TQMessage::SUCCESS))
            fault(*record, "said " + std::string(success ? "success" : "fail") + " in its callback, " +
                               std::to_string(status) + " in memory");
        // A command is never stored.
        if (isCommandIndex(record->index)) continue;
        const auto row = stored.find(record->message->msgId());
        if (row == stored.end())
            fault(*record, "has no row under " + record->message->msgId());
        else if (row->second != status)
            fault(*record, "says " + std::to_string(row->second) + " in the store, " + std::to_string(status) +
                               " in memory");
    }
    for (const auto& [id, status] : stored)
        if (status == TQMessage::NEW || status == TQMessage::DELIVERING)
            if (++lines <= 20)
                emit("fault after " + user + "'s logout returned, the row " + id + " says " + std::to_string(status));
    if (lines > 20) emit("fault ... and " + std::to_string(lines - 20) + " more like the above");
    emit("loggedout " + user + " " + std::to_string(ended.size()));
}

void User::lookup(const std::vector<std::string>& line) {
    const std::string user = current();
    const std::string& peer = line[1];
    // Its conversation may not be loaded yet, so soon after the login.
    const std::shared_ptr<TQConversation> conversation =
        mClient->chat().getConversation(peer, TQConversation::CHAT, true);
    std::vector<std::shared_ptr<TQMessage>> files;
    bool filesRead = false;
    for (std::size_t i = 2; i < line.size(); ++i) {
        const std::size_t index = std::stoul(line[i]);
        const std::string tag = tagOf(user, index);
        // As an application finds it again: by its text, or among its newest
        // file messages by the file's name, of its own messages.
        std::vector<std::shared_ptr<TQMessage>> found;
        if (conversation && isAttachmentIndex(index)) {
            if (!filesRead)
                files = conversation->loadMoreMessages(TQMessageBody::FILE, -1, kLookupFiles, user, TQConversation::UP);
            filesRead = true;
            for (const auto& message : files)
                if (tagOfMessage(message) == tag) found.push_back(message);
        } else if (conversation) {
            for (const auto& message : conversation->loadMoreMessages(tag, -1, 10, user, TQConversation::UP))
                if (tagOfMessage(message) == tag) found.push_back(message);
        }
        if (found.empty())
            emit("stored " + user + " " + line[i] + " - -1 0");
        else
            emit("stored " + user + " " + line[i] + " " + found.front()->msgId() + " " +
                 std::to_string(found.front()->status()) + " " + std::to_string(found.size()));
    }
    emit("looked");
}

void User::flush() {
    // A message without a body fails at once, its callback posted behind
    // every listener call queued before it.
    auto empty = TQMessage::createSendMessage(current(), "nobody", nullptr, TQMessage::SINGLE);
    empty->setCallback(std::make_shared<TQCallback>(
        mHandle,
        [this] {
            emit("fault a message without a body succeeded");
            emit("flushed");
            return true;
        },
        [this](std::shared_ptr<TQError>) {
            emit("flushed");
            return true;
        },
        nullptr));
    mClient->chat().sendMessage(empty);
}

void User::unread(const std::string& peer) {
    // As an application shows it: a process that heard nothing of the peer
    // has not loaded the conversation yet.
    const std::shared_ptr<TQConversation> conversation =
        mClient->chat().getConversation(peer, TQConversation::CHAT, true);
    emit("unread " + peer + " " + std::to_string(conversation ? conversation->unreadMessagesCount() : 0));
}

// As an application asks while it sends: a call that waits for the
// connection (it checks it first), on a thread of its own, so that the
// process goes on taking commands meanwhile.
void User::list(const std::string& number) {
    mListings.emplace_back([this, number] {
        const std::string user = current();
        emit("calling " + user + " " + number);
        TQError error;
        const std::vector<std::string> names = mClient->contacts().getContactsFromServer(error);
        std::string joined;
        for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
        emit("called " + user + " " + number + " " + std::to_string(error.mErrorCode) + " " + word(joined));
    });
}

// As an application makes them, on a thread of its own at its own pace,
// while the process goes on taking commands (its sends among them).
void User::appCalls(const std::vector<std::string>& line) {
    std::vector<AppCallStep> steps;
    if (readSteps(line, 2, steps)) startCalls(line[1], 0, steps);
}

// The calls of a run from line[first] on, three words each; false (told as
// a fault) for one this process does not know.
bool User::readSteps(const std::vector<std::string>& line, std::size_t first, std::vector<AppCallStep>& steps) {
    for (std::size_t i = first; i + 2 < line.size(); i += 3) {
        std::size_t call = 0;
        while (call < kAppCallKinds && line[i] != kAppCallWords[call]) ++call;
        if (call == kAppCallKinds) {
            emit("fault unknown connection call: " + line[i]);
            return false;
        }
        steps.push_back({static_cast<AppCall>(call), std::atoi(line[i + 1].c_str()), std::atoi(line[i + 2].c_str())});
    }
    return true;
}

// Counts the calls begun while a login() of this process had not returned:
// those the client decides while the login's connection is on its way.
void User::startCalls(const std::string& run, int leadMs, const std::vector<AppCallStep>& steps) {
    mCallRuns.emplace_back([this, run, leadMs, steps] {
        // The application's own pace (the lead, the gaps), not a wait for anything.
        if (leadMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(leadMs));
        std::size_t made = 0;
        std::size_t inLogin = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const bool loggingIn = mLoggingIn;
            if (mClient->connectionCall(steps[i].call, steps[i].network)) {
                ++made;
                if (loggingIn) ++inLogin;
            } else {
                emit(std::string("fault this client offers no ") + kAppCallWords[steps[i].call]);
            }
            if (i + 1 < steps.size() && steps[i].gapMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(steps[i].gapMs));
        }
        emit("appcalled " + run + " " + std::to_string(made) + " " + std::to_string(inLogin));
    });
}

int User::run(double loginScale) {
    std::filesystem::create_directories(mWork + "/resources");
    std::filesystem::create_directories(mWork + "/downloads");
    auto configs = std::make_shared<TQChatConfigs>(mWork + "/resources", mWork, "org#app", mDevice);
    configs->setDownloadPath(mWork + "/downloads");
    if (mFullClient)
        mClient = std::make_unique<ClientOf<TQClient>>(TQClient::create(configs));
    else
        mClient = std::make_unique<ClientOf<TQChatClient>>(TQChatClient::create(configs));
    mClient->listen(*this, *this, true);
    TQCoreLog::getInstance()->addLogCallback(this);
    emit("hello " + std::to_string(::getpid()));

    std::string text;
    bool quit = false;
    while (!quit && mLink.receive(text)) {
        const std::vector<std::string> line = words(text);
        if (line.empty()) continue;
        const std::string& command = line[0];
        if (command == "login" && line.size() == 3) {
            login(line[1], line[2], loginScale, {});
        } else if (command == "login" && line.size() >= 6 && line[3] == "calls" && line.size() % 3 == 0) {
            login(line[1], line[2], loginScale, std::vector<std::string>(line.begin() + 4, line.end()));
        } else if (command == "send" && (line.size() == 4 || (line.size() == 5 && line[4] == "cut"))) {
            send(line[1], std::stoul(line[2]), std::atoi(line[3].c_str()), line.size() == 5);
        } else if (command == "logout") {
            logout();
        } else if (command == "lookup" && line.size() >= 2) {
            lookup(line);
        } else if (command == "flush") {
            flush();
        } else if (command == "unread" && line.size() == 2) {
            unread(line[1]);
        } else if (command == "list" && line.size() == 2) {
            list(line[1]);
        } else if (command == "appcalls" && line.size() >= 2 && (line.size() - 2) % 3 == 0) {
            appCalls(line);
        } else if (command == "pace" && line.size() == 3) {
            pace(std::atoi(line[1].c_str()), std::atoi(line[2].c_str()));
        } else if (command == "quit") {
            quit = true;
        } else {
            emit("fault unknown command: " + word(text));
        }
    }
    // Gone as an application goes: logged out, then the client deleted.
    for (std::thread& calls : mCallRuns) calls.join();
    mClient->logout();
    for (std::thread& listing : mListings) listing.join();
    mClient->listen(*this, *this, false);
    // Before the client goes: the last one takes the logger with it.
    TQCoreLog::getInstance()->removeLogCallback(this);
    mClient.reset();
    if (quit) emit("bye");
    return quit ? 0 : 1;
}

}  // namespace

int runChaosUser(int argc, char** argv) {
    // user --work DIR --client full|chat --device N --resolver URL --seed N --scale F --login-scale F
    std::map<std::string, std::string> flags;
    for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
    for (const char* needed : {"--work", "--client", "--device", "--resolver", "--seed", "--scale", "--login-scale"})
        if (!flags.count(needed)) {
            std::cerr << "chaos user: " << needed << " missing" << std::endl;
            return 2;
        }
    const std::uint64_t seed = std::strtoull(flags["--seed"].c_str(), nullptr, 10);
    platform::seedRandom(seed);
    dns::testing::setResolverAddresses(flags["--resolver"], "");
    testing::setTimeScale(std::strtod(flags["--scale"].c_str(), nullptr));
    User user(flags["--work"], flags["--client"] == "full",
              static_cast<unsigned int>(std::strtoul(flags["--device"].c_str(), nullptr, 10)), seed);
    return user.run(std::strtod(flags["--login-scale"].c_str(), nullptr));
}

}  // namespace quorlin::chaos
