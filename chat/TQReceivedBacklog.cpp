/*
 * Counts the received messages and bytes that were posted for the listeners but not yet handled,
 * and answers the protocol client's paging and reading questions from those counts. enter adds a
 * batch and hands back a token whose deleter takes the batch off again through leave. admits holds
 * the gate once either count passes its bound, and leave lifts the hold only when both counts are
 * down to half, then asks the attached client to resume paging. mMutex guards the counts and the
 * held flag, while mClientMutex guards the client pointer and the resume call.
 */
#include "chat/TQReceivedBacklog.h"

#include "foundation/TQCoreLog.h"
#include "protocol/ChatClient.h"

namespace quorlin {

TQReceivedBacklog::TQReceivedBacklog(std::size_t maxMessages, std::size_t maxBytes)
    : mMaxMessages(maxMessages), mMaxBytes(maxBytes) {}

void TQReceivedBacklog::setClient(protocol::ChatClient* client) {
    // Waits for a resume under way: once detached, the client is not called.
    std::lock_guard<std::mutex> lock(mClientMutex);
    mClient = client;
}

std::shared_ptr<void> TQReceivedBacklog::enter(std::size_t messages, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages += messages;
        mBytes += bytes;
    }
    // The token holds no object, only a deleter. Capturing shared_from_this keeps the backlog
    // alive until the last copy goes, so the batch is always taken off again. The backlog must
    // already be owned by a shared_ptr when enter is called.
    return std::shared_ptr<void>(nullptr, [self = shared_from_this(), messages, bytes](std::nullptr_t) {
        self->leave(messages, bytes);
    });
}

bool TQReceivedBacklog::admitsNextPage() { return admits(); }

bool TQReceivedBacklog::admitsReading() { return admits(); }

bool TQReceivedBacklog::admits() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Only the first crossing holds the gate and logs. With bounds of 100 messages and 1000000
    // bytes, the 101st waiting message holds it.
    if (!mHeld && (mMessages > mMaxMessages || mBytes > mMaxBytes)) {
        mHeld = true;
        TQCoreLog::getInstance()->warn() << "TQChatManager: " << mMessages << " received messages (about " << mBytes
                                         << " bytes) wait for the listeners: reading and paging held back";
    }
    return !mHeld;
}

void TQReceivedBacklog::leave(std::size_t messages, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages -= messages;
        mBytes -= bytes;
        // The hold lifts only well below the bound. With a bound of 100 messages, a hold made at
        // 101 lifts only once at most 50 messages and at most half the bytes wait, so the gate
        // does not flip on every batch.
        if (!mHeld || mMessages > mMaxMessages / 2 || mBytes > mMaxBytes / 2) return;
        mHeld = false;
        TQCoreLog::getInstance()->warn() << "TQChatManager: the listeners caught up (" << mMessages
                                         << " received messages wait): reading and paging go on";
    }
    // Not under mMutex: the gate stays free for the receiving thread while
    // the requests go out.
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (mClient) mClient->resumePaging();
}

}  // namespace quorlin
