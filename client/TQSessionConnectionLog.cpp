// The protocol client's log lines, written to the library's log with the
// login credential masked.

#include <charconv>
#include <string_view>

#include "client/TQSessionConnection.h"
#include "foundation/TQCoreLog.h"
#include "protocol/Credential.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

}  // namespace

void TQSessionConnection::handleLog(int level, int area, const std::string& text) {
    switch (level) {
    case protocol::LOG_DEBUG:
        logger().debug() << "log: level: " << level << ", area: " << area << ", " << protocol::redactCredential(text);
        break;
    case protocol::LOG_WARNING:
        logger().warn() << "log: level: " << level << ", area: " << area << ", " << protocol::redactCredential(text);
        break;
    case protocol::LOG_ERROR:
        logger().error() << "log: level: " << level << ", area: " << area << ", " << protocol::redactCredential(text);
        break;
    default:
        break;
    }
}

void TQSessionConnection::handleLogText(int level, int area, const protocol::LogText& text) {
    TQCoreLog::Severity severity;
    switch (level) {
    case protocol::LOG_DEBUG:
        severity = TQCoreLog::Severity::Debug;
        break;
    case protocol::LOG_WARNING:
        severity = TQCoreLog::Severity::Warn;
        break;
    case protocol::LOG_ERROR:
        severity = TQCoreLog::Severity::Error;
        break;
    default:
        return;
    }
    // The line handleLog writes. The logger keeps a copy of the text's
    // recipe; the text is made and redacted when the line is written, before
    // the file or a log callback sees it.
    static constexpr std::string_view kHeads[] = {"log: level: 0, area: ", "log: level: 1, area: ",
                                                  "log: level: 2, area: "};
    static_assert(protocol::LOG_DEBUG == 0 && protocol::LOG_WARNING == 1 && protocol::LOG_ERROR == 2);
    const std::string_view start = kHeads[level];
    char head[48];
    start.copy(head, start.size());
    char* end = std::to_chars(head + start.size(), head + sizeof head - 2, area).ptr;
    *end++ = ',';
    *end++ = ' ';
    const protocol::LogText::Recipe recipe = text.recipe();
    TQCoreLog::LaterText later;
    later.recipe = recipe.data();
    later.parts = recipe.size();
    later.make = [](std::string_view kept) { return protocol::redactCredential(protocol::LogText::textOf(kept)); };
    logger().logLater(severity, std::string_view(head, static_cast<std::size_t>(end - head)), later);
}

}  // namespace quorlin
