#ifndef QUORLIN_PROTOCOL_LOGTEXT_H
#define QUORLIN_PROTOCOL_LOGTEXT_H

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorlin::protocol {

// A log text kept as what it is made from, and made only when it is read: a
// received frame's trace is the frame's bytes until someone reads its dump.
// A handler that writes its lines later (or may drop them) keeps a copy of
// the text's recipe and makes the text from that copy when, and where, the
// line is written (textOf), so the thread that logged pays for a copy of the
// frame, not for its dump.
//
// The object only views what it is made from: it lives for the call it is
// passed to, and whoever keeps the text keeps its recipe.
class LogText {
public:
    // The recipe as parts, to be copied one after the other.
    static constexpr std::size_t kRecipeParts = 5;
    using Recipe = std::array<std::string_view, kRecipeParts>;

    // The dump of a received frame: its envelope's bytes and, when the
    // envelope announces compression, the body they decompress into (else
    // empty: the body is the envelope's payload). Traced as the parser
    // traces a frame (BaseNode::traceText).
    static LogText frameDump(std::string_view envelope, std::string_view decompressedBody);

    // The same text between head and tail (which replace any it had).
    LogText framed(std::string_view head, std::string_view tail) const;

    // Makes the text (each call makes it again).
    std::string text() const;

    // What the text is made from: its parts copied one after the other make
    // the recipe that textOf makes the same text from, on any thread.
    Recipe recipe() const;
    std::size_t recipeSize() const;
    static std::string textOf(std::string_view recipe);

private:
    LogText(std::string_view head, std::string_view tail, std::string_view envelope, std::string_view body);

    // The sizes of the four parts below, in the process's own form (a
    // recipe never leaves it): the recipe's first part.
    std::size_t mSizes[4];
    std::string_view mHead;
    std::string_view mTail;
    std::string_view mEnvelope;
    std::string_view mBody;
};

} // namespace quorlin::protocol

#endif
