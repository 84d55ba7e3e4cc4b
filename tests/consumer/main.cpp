// Uses the value types of the public interface through the installed headers
// and the shared library; exits 0 when every check holds.
#include <TQAttributeValue.h>
#include <TQCallback.h>
#include <TQChatClient.h>
#include <TQChatManagerListener.h>
#include <TQClient.h>
#include <TQConnectionListener.h>
#include <TQContactListener.h>
#include <TQCursorResult.h>
#include <TQError.h>
#include <TQGroupSetting.h>
#include <TQJsonString.h>
#include <TQMessage.h>
#include <TQMessageBody.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counts failed checks; main exits with 0 only while this stays 0.
int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::cerr << "quorlin-consumer: failed: " << what << "\n";
        ++failures;
    }
}

// Records what the listener receives; a null error in onDisconnect stores -1.
class Connection : public quorlin::TQConnectionListener {
public:
    void onConnect() override { connected = true; }
    void onDisconnect(std::shared_ptr<quorlin::TQError> error) override {
        lastCode = error ? error->mErrorCode : -1;
    }
    bool connected = false;
    int lastCode = 0;
};

// Overrides nothing, so its calls reach the library's default handlers.
class Chat : public quorlin::TQChatManagerListener {};

}  // namespace

int main() {
    using namespace quorlin;

    const TQError error(TQError::USER_NOT_LOGIN);
    check(error.mDescription == "User is not login", "error text from the code table");
    TQError changed(error);
    // With an empty text, setErrorCode takes the code table's description.
    changed.setErrorCode(TQError::FILE_NOT_FOUND, "");
    check(changed.mDescription == "File is not found.", "setErrorCode text");

    const TQAttributeValue longitude(116.407396);
    check(longitude.type() == TQAttributeValue::DOUBLE, "double type");
    // The double converts to text with the digits shown and reads back exactly.
    check(longitude.value<std::string>() == "116.407396", "double text");
    check(longitude.value<double>() == 116.407396, "double reads back");
    const TQAttributeValue big(std::numeric_limits<std::uint64_t>::max());
    check(big.value<std::uint64_t>() == std::numeric_limits<std::uint64_t>::max(), "uint64");
    const TQAttributeValue json(TQJsonString(std::string("{\"a\":1}")));
    check(json.is<TQJsonString>() && json.value<TQJsonString>().get() == "{\"a\":1}", "json");

    int successes = 0;
    // The callback is tied to the handle: while the handle lives, onSuccess calls the lambda; once
    // the handle is destroyed, onSuccess returns false without calling it, so successes stays 1.
    auto handle = std::make_unique<TQCallbackObserverHandle>();
    TQCallback callback(
        *handle, [&successes] { return ++successes > 0; },
        [](std::shared_ptr<TQError>) { return true; }, nullptr);
    check(callback.onSuccess(), "callback calls through");
    callback.onProgress(50);
    handle.reset();
    check(!callback.onSuccess() && successes == 1, "callback silent after its handle");

    Connection connection;
    TQConnectionListener& listener = connection;
    listener.onConnect();
    // onPong is not overridden, so this calls the base class's handler.
    listener.onPong();
    listener.onDisconnect(std::make_shared<TQError>(TQError::SERVER_NOT_REACHABLE));
    // SERVER_NOT_REACHABLE carries code 300.
    check(connection.connected && connection.lastCode == 300, "connection listener");
    Chat chat;
    chat.onReceiveMessages({});

    TQGroupSetting setting;
    check(setting.style() == TQGroupSetting::PRIVATE_OWNER_INVITE, "group style default");
    check(setting.maxUserCount() == 200, "group capacity default");

    const TQCursorResult page({std::make_shared<TQGroupSetting>(setting)}, "cursor");
    const TQCursorResult copied(page);
    check(copied.result().size() == 1 && copied.nextPageCursor() == "cursor", "cursor result");
    // The cast works only if the library exports the type information for TQGroupSetting.
    check(std::dynamic_pointer_cast<TQGroupSetting>(copied.result()[0]) != nullptr,
          "type information crosses the library boundary");

    const auto message = TQMessage::createSendMessage("alice", "bob", std::make_shared<TQTextMessageBody>("hi"),
                                                      TQMessage::SINGLE);
    message->setAttribute("n", 5);
    message->setAttribute("s", "text");
    std::string number;
    // An integer attribute reads back as the text "5".
    check(message->getAttribute("n", number) && number == "5", "message attribute");
    // In a single chat the conversation is the receiver's id.
    check(message->conversationId() == "bob" && message->status() == TQMessage::NEW, "send message");
    // An image body with empty paths becomes the second body, and its download status reads
    // SUCCESS.
    message->addBody(std::make_shared<TQImageMessageBody>("", ""));
    const auto bodies = message->bodies();
    check(bodies.size() == 2 && std::dynamic_pointer_cast<TQTextMessageBody>(bodies[0])->text() == "hi" &&
              std::dynamic_pointer_cast<TQFileMessageBody>(bodies[1])->downloadStatus() == TQFileMessageBody::SUCCESS,
          "message bodies");

    // The clients are made only through create, from a configuration.
    check(TQChatClient::create(nullptr) == nullptr, "chat client needs a configuration");
    // Both create calls return null without a configuration.
    check(TQClient::create(nullptr) == nullptr, "client needs a configuration");

    if (failures == 0) std::cout << "quorlin-consumer: all checks passed\n";
    return failures == 0 ? 0 : 1;
}
