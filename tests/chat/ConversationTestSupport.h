#ifndef QUORLIN_TEST_CHAT_CONVERSATIONTESTSUPPORT_H
#define QUORLIN_TEST_CHAT_CONVERSATIONTESTSUPPORT_H

#include <future>
#include <memory>
#include <string>

#include "TQConversation.h"
#include "TQMessage.h"
#include "chat/TQConversationManager.h"
#include "chat/TQConversationPrivate.h"
#include "chat/TQConversationTasks.h"
#include "fixtures/ConversationRecorders.h"
#include "fixtures/SortSetting.h"
#include "fixtures/StoreFixture.h"

namespace quorlin::test {

// The store fixture with the real configuration deciding the order (server
// time to start with) and a conversation manager whose list changes are
// recorded. Queued writes are awaited with a barrier task.
class ConversationTest : public StoreTest {
protected:
    ConversationTest()
        : sort(database, pathUtil, work.path()),
          manager(std::make_unique<TQConversationManager>(&listener, database)) {}
    ~ConversationTest() override {
        if (manager) manager->clear();
    }

    std::shared_ptr<TQConversation> get(const std::string& id, bool persist = true) {
        return manager->getConversation(id, TQConversation::CHAT, true, persist);
    }

    // Returns once every write the conversation posted so far has run.
    static void flush(const std::shared_ptr<TQConversation>& conversation) {
        ASSERT_TRUE(drainConversationTasks(TQConversationPrivate::of(*conversation).taskQueue()));
    }

    // Keeps the conversation's worker busy until destroyed, so what a call
    // changed in memory can be seen before its write runs.
    class HeldWrites {
    public:
        explicit HeldWrites(const std::shared_ptr<TQConversation>& conversation) {
            auto released = mRelease.get_future().share();
            postConversationTask(TQConversationPrivate::of(*conversation).taskQueue(),
                                 [released] { released.wait(); });
        }
        ~HeldWrites() { mRelease.set_value(); }
        HeldWrites(const HeldWrites&) = delete;
        HeldWrites& operator=(const HeldWrites&) = delete;

    private:
        std::promise<void> mRelease;
    };

    static int storedUnread(const std::shared_ptr<TQConversation>& conversation) {
        return TQConversationPrivate::of(*conversation).storedUnreadCount();
    }

    // A text message of the conversation, not stored.
    static std::shared_ptr<TQMessage> message(const std::string& id, const std::string& conversationId,
                                              std::int64_t serverTime, std::int64_t localTime,
                                              TQMessage::TQMessageDirection direction = TQMessage::RECEIVE,
                                              bool read = false) {
        MessageSpec spec;
        spec.id = id;
        spec.serverTime = serverTime;
        spec.localTime = localTime;
        spec.direction = direction;
        spec.read = read;
        return makeTextMessage(spec, conversationId);
    }

    std::string storedFlag(const std::string& msgId, const std::string& column) {
        const auto rows = RawDatabase(databaseFile()).rows("SELECT " + column + " FROM message WHERE msgid = '" +
                                                           msgId + "'");
        return rows.empty() ? "none" : rows[0].at(column).value_or("NULL");
    }

    SortSetting sort;
    RecordingConversationListListener listener;
    std::unique_ptr<TQConversationManager> manager;
};

}  // namespace quorlin::test

#endif
