#ifndef QUORLIN_CHAT_TQRECEIVEDBACKLOG_H
#define QUORLIN_CHAT_TQRECEIVEDBACKLOG_H

#include <cstddef>
#include <memory>
#include <mutex>

#include "protocol/Handlers.h"

namespace quorlin {

namespace protocol {
class ChatClient;
}

// The received messages posted to the callback thread and not yet told to
// the listeners, counted and weighed (approximateMessageBytes). They grow
// with the network and shrink with the listeners: while they are past
// either bound the protocol client asks for no further page of a queue and
// reads nothing more of the connection, pages pushed unasked included (it
// asks this gate first), and once they are down to half of both it is told
// to go on. So a slow listener holds back the service, not the memory: what
// waits passes a bound by what one read of the connection brought at most.
class TQReceivedBacklog : public protocol::PagingGate, public std::enable_shared_from_this<TQReceivedBacklog> {
public:
    TQReceivedBacklog(std::size_t maxMessages, std::size_t maxBytes);

    // The client to resume; null detaches it (before it goes).
    void setClient(protocol::ChatClient* client);
    // A posted batch: its messages wait until the token's last copy goes
    // (its task ran, or was dropped unrun). Owned by a shared_ptr.
    std::shared_ptr<void> enter(std::size_t messages, std::size_t bytes);

    bool admitsNextPage() override;
    bool admitsReading() override;

private:
    // Whether more may come in; holds it back once past a bound.
    bool admits();
    void leave(std::size_t messages, std::size_t bytes);

    const std::size_t mMaxMessages;
    const std::size_t mMaxBytes;
    std::mutex mMutex;
    std::size_t mMessages = 0;
    std::size_t mBytes = 0;
    bool mHeld = false;
    // Held while the client is resumed, and to detach it.
    std::mutex mClientMutex;
    protocol::ChatClient* mClient = nullptr;
};

}  // namespace quorlin

#endif
