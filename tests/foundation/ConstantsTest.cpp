/*
 * Checks that string constants seen outside the library (file names, server paths, message keys
 * and debug command texts) keep their exact text, and that the resolver URLs and debug action
 * names are built from the shared pieces they depend on.
 */
#include "foundation/TQConstants.h"

#include <gtest/gtest.h>

#include <string>

using namespace quorlin;

namespace {

// Texts that files, servers and peers see: they must stay exactly these.
TEST(ConstantsTest, TextsThatCrossTheLibraryBoundary) {
    // Each pair holds a reference to the constant itself, so the check sees its real value.
    const std::pair<const std::string&, const char*> cases[] = {
        {CONFIG_FILE_NAME, "config.json"},
        {SERVER_LIST_PATH, "/server.json"},
        {SERVER_LIST_URL_DIR, "quorlin"},
        {MSYNC_IM_KEY, "msync-im"},
        {TOKEN_PREFIX, "$t$"},
        {DEBUG_COMMAND_PREFIX, "tq_"},
        {DEBUG_COMMAND_NAMESPACE, "quorlin::"},
        {PING_PONG_IDENTIFIER, "PING_PONG_IDENTIFIER*"},
        {BODY_TYPE_VOICE, "audio"},
        {KEY_SHARE_SECRET, "share-secret"},
        {MESSAGE_KEY_DURATION, "length"},
        {MESSAGE_KEY_THUMBNAIL_DOWNLOAD_STATUS, "thumbnailDownloadStatus"},
        {LOG_FILE_BASE_NAME, "quorlin"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.first, c.second);

    // With the constants above this is "/quorlin/server.json", which every resolver URL must end
    // with.
    const std::string listPath = "/" + SERVER_LIST_URL_DIR + SERVER_LIST_PATH;
    for (const std::string* url : {&DEFAULT_RESOLVER_URL, &BACKUP_RESOLVER_URL}) {
        // rfind starting at position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(url->rfind("http://", 0), 0u) << *url;
        EXPECT_EQ(url->substr(url->size() - listPath.size()), listPath) << *url;
    }
    // Every debug action name must begin with the "tq_" command prefix.
    for (const std::string* action :
         {&DEBUG_ACTION_RETRIEVE_DNS, &DEBUG_ACTION_UPLOAD_DNS, &DEBUG_ACTION_CHANGE_APPKEY,
          &DEBUG_ACTION_CHANGE_SERVERS, &DEBUG_ACTION_START_DEBUG, &DEBUG_ACTION_STOP_DEBUG,
          &DEBUG_ACTION_UPLOAD_LOG, &DEBUG_ACTION_PRINT_USER, &DEBUG_ACTION_DELAY_CONNECT})
        EXPECT_EQ(action->rfind(DEBUG_COMMAND_PREFIX, 0), 0u) << *action;
}

}  // namespace
