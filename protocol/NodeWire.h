#ifndef QUORLIN_PROTOCOL_NODEWIRE_H
#define QUORLIN_PROTOCOL_NODEWIRE_H

#include <memory>

namespace quorlin::protocol {

// The wire message behind a node: one of its own, or an element of its
// parent's wire list. The children of a decoded body view the parent's
// elements rather than holding a second copy of each, so a body of many
// children costs one object per child, not two. A viewed element lives as
// long as the parent keeps the child node. Copies are deep and own.
template <class Wire>
class NodeWire {
public:
    NodeWire() : mOwned(std::make_unique<Wire>()), mWire(mOwned.get()) {}
    explicit NodeWire(const Wire& wire) : mOwned(std::make_unique<Wire>(wire)), mWire(mOwned.get()) {}
    NodeWire(const NodeWire& other) : NodeWire(*other.mWire) {}
    NodeWire& operator=(const NodeWire& other) {
        if (this != &other) {
            auto copy = std::make_unique<Wire>(*other.mWire);
            mOwned = std::move(copy);
            mWire = mOwned.get();
        }
        return *this;
    }
    ~NodeWire() = default;

    // Views element, which the parent owns.
    static NodeWire view(Wire* element) { return NodeWire(element); }

    Wire* operator->() const { return mWire; }
    Wire& operator*() const { return *mWire; }
    Wire* get() const { return mWire; }

private:
    explicit NodeWire(Wire* element) : mWire(element) {}

    std::unique_ptr<Wire> mOwned;
    Wire* mWire;
};

} // namespace quorlin::protocol

#endif
