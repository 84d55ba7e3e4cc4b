/*
 * Checks how TQError maps integer codes to fixed description texts, through both its constructor
 * and setErrorCode. One table pairs each code with its enumerator and exact text. The tests walk
 * that table, then probe codes outside it, explicit descriptions, negative codes, the default
 * object and copies. Construction keeps any code and fills the description from the table only
 * when the given one is empty. setErrorCode skips negative codes entirely; otherwise it replaces
 * the description, using the table text when the given one is empty.
 */
#include "TQError.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlin {
namespace {

// One row of the expected mapping: the raw number, the enumerator that must equal it, and the
// exact description text.
struct CodeText {
    int code;
    // Held as int so the enumerator can be compared directly with code in the loop below.
    int name;
    const char* text;
};

// Codes are grouped by hundreds (general, input, user, server, file, message, group, chat room,
// call), and the next test probes the gaps between the groups.
const CodeText kTable[] = {
    {0, TQError::NO_ERROR, "No error"},
    {1, TQError::GENERAL_ERROR, "General error"},
    {2, TQError::NETWORK_UNAVAILABLE, "Network isn't avaliable"},
    {3, TQError::DATABASE_ERROR, "Database operation failed"},
    {100, TQError::INVALID_APP_KEY, "Appkey is invalid"},
    {101, TQError::INVALID_USER_NAME, "Username is illegal"},
    {102, TQError::INVALID_PASSWORD, "Password is illegal"},
    {103, TQError::INVALID_URL, "URL is invalid"},
    {200, TQError::USER_ALREADY_LOGIN, "User is already login"},
    {201, TQError::USER_NOT_LOGIN, "User is not login"},
    {202, TQError::USER_AUTHENTICATION_FAILED, "Username or password is wrong"},
    {203, TQError::USER_ALREADY_EXIST, "User already exist"},
    {204, TQError::USER_NOT_FOUND, "User dosn't exist"},
    {205, TQError::USER_ILLEGAL_ARGUMENT, "Illegal argument"},
    {206, TQError::USER_LOGIN_ANOTHER_DEVICE, "User logged into another device"},
    {207, TQError::USER_REMOVED, "User was removed from server"},
    {208, TQError::USER_REG_FAILED, "Registration failed."},
    {209, TQError::PUSH_CONFIG_UPDATE_FAILED, "Update push configuration failed"},
    {210, TQError::USER_PERMISSION_DENIED, "User has no permission for this operation"},
    {300, TQError::SERVER_NOT_REACHABLE, "Server is not reachable"},
    {301, TQError::SERVER_TIMEOUT, "Server response timeout"},
    {302, TQError::SERVER_BUSY, "Server is busy"},
    {303, TQError::SERVER_UNKNOWN_ERROR, "Unknown server error"},
    {304, TQError::SERVER_GET_CONFIGS_FAILED, "Can't get server configs"},
    {305, TQError::SERVER_SERVING_DISABLED, "Serving is disabled"},
    {400, TQError::FILE_NOT_FOUND, "File is not found."},
    {401, TQError::FILE_INVALID, "File is invalid"},
    {402, TQError::FILE_UPLOAD_FAILED, "File uploading failure"},
    {403, TQError::FILE_DOWNLOAD_FAILED, "File downloading failure"},
    {500, TQError::MESSAGE_INVALID, "Message is invalid"},
    {501, TQError::MESSAGE_INCLUDE_ILLEGAL_CONTENT, "Message includes illegal content"},
    {600, TQError::GROUP_INVALID_ID, "Group id is invalid"},
    {601, TQError::GROUP_ALREADY_JOINED, "User already joined the group"},
    {602, TQError::GROUP_NOT_JOINED, "User has not joined the group"},
    {603, TQError::GROUP_PERMISSION_DENIED, "User has no permission for this operation"},
    {604, TQError::GROUP_MEMBERS_FULL, "Reach the max group capacity"},
    {605, TQError::GROUP_NOT_EXIST, "Object does not exist"},
    {700, TQError::CHATROOM_INVALID_ID, "Chat room id is invalid"},
    {701, TQError::CHATROOM_ALREADY_JOINED, "User already joined the chat room"},
    {702, TQError::CHATROOM_NOT_JOINED, "User has not joined the chat room"},
    {703, TQError::CHATROOM_PERMISSION_DENIED, "User has no permission for this operation"},
    {704, TQError::CHATROOM_MEMBERS_FULL, "Reach the max chat room capacity"},
    {705, TQError::CHATROOM_NOT_EXIST, "Chat room does not exist"},
    {800, TQError::CALL_INVALID_ID, "Call id is invalid"},
    {801, TQError::CALL_IN_PROGRESS, "Calling in progress"},
    {802, TQError::CALL_REMOTE_OFFLINE, "Remote user is offline"},
    {803, TQError::CALL_CONNECTION_FAILED, "Establish connection failed"},
    {804, TQError::CALL_INVALID_CAMERA_INDEX, "Invalid camera index"},
    {805, TQError::CALL_CANCEL, "Call cancel operation"},
    {806, TQError::CALL_PERMISSION_DENIED, "Call permission denied"},
    {807, TQError::CALL_NOT_JOINED, "Call not joined"},
    {808, TQError::CALL_JOIN_FAILED, "Call join failed"},
    {809, TQError::CALL_CREATE_FAILED, "Call create failed"},
    {810, TQError::CALL_UNSUBSCRIBE_FAILED, "Call unsub failed"},
};
// Pins the row count at 54, so adding or dropping a row without updating this count fails to
// compile.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 54);

TEST(TQErrorTest, EveryCodeHasItsExactText) {
    for (const CodeText& row : kTable) {
        SCOPED_TRACE(row.code);
        // Confirms the enumerator's value matches the number, so a renumbered enumerator is caught
        // even if its text still matches.
        EXPECT_EQ(row.name, row.code);
        // An empty description asks the constructor to fill in the table text.
        const TQError built(row.code, "");
        EXPECT_EQ(built.mErrorCode, row.code);
        EXPECT_EQ(built.mDescription, row.text);

        // Starts from a different code with its own text, to show setErrorCode overwrites the
        // earlier description rather than keeping it.
        TQError set(TQError::GENERAL_ERROR, "earlier text");
        set.setErrorCode(row.code, "");
        EXPECT_EQ(set.mErrorCode, row.code);
        EXPECT_EQ(set.mDescription, row.text);
    }
}

TEST(TQErrorTest, CodesOutsideTheTableHaveNoText) {
    // Each value lies just past a group (4 after 3, 211 after 210, 811 after 810) or far beyond
    // every group.
    for (int code : {4, 99, 104, 199, 211, 306, 404, 502, 606, 706, 811, 999, 1000, 100000}) {
        SCOPED_TRACE(code);
        // Construction from an unknown code alone leaves the description empty rather than falling
        // back to some table text.
        EXPECT_EQ(TQError(code).mDescription, "");
        // A default object starts at code 0, so setErrorCode must replace its "No error" text with
        // the empty one.
        TQError set;
        set.setErrorCode(code, "");
        EXPECT_EQ(set.mErrorCode, code);
        EXPECT_EQ(set.mDescription, "");
    }
}

TEST(TQErrorTest, ConstructorKeepsAnyCodeAndFillsOnlyAnEmptyDescription) {
    struct Case {
        int code;
        std::string description;
        std::string expected;
    };
    // Rows show that a table code with empty text gets the table text, and a given text wins even
    // for a table code. Unknown and negative codes with empty text stay empty, and a negative code
    // keeps a given text.
    const Case cases[] = {
        {303, "", "Unknown server error"},
        {202, "bad password for bob", "bad password for bob"},
        {999, "", ""},
        {-1, "", ""},
        {-1, "transport failed", "transport failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const TQError error(c.code, c.description);
        EXPECT_EQ(error.mErrorCode, c.code);
        EXPECT_EQ(error.mDescription, c.expected);
    }
    // Default construction behaves as code 0, with the table's text for it.
    const TQError byDefault;
    EXPECT_EQ(byDefault.mErrorCode, 0);
    EXPECT_EQ(byDefault.mDescription, "No error");
}

TEST(TQErrorTest, SetErrorCodeIgnoresNegativeCodesAndAlwaysReplacesTheDescription) {
    struct Case {
        TQError before;
        int code;
        std::string description;
        int expectedCode;
        std::string expectedDescription;
    };
    // In order: a negative code leaves both fields as they were, even with a description given.
    // Code 0 brings back "No error", and an unknown code clears the description. A table code with
    // empty text replaces a custom text, and a given text replaces it for any non-negative code.
    const Case cases[] = {
        {TQError(), -2, "ignored", 0, "No error"},
        {TQError(7, "own text"), -1, "", 7, "own text"},
        {TQError(202), 0, "", 0, "No error"},
        {TQError(1), 1000, "", 1000, ""},
        {TQError(202, "custom"), 201, "", 201, "User is not login"},
        {TQError(202, "custom"), 5, "given", 5, "given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Copies the case's object so each run starts from its own state and the const array stays
        // unchanged.
        TQError error = c.before;
        error.setErrorCode(c.code, c.description);
        EXPECT_EQ(error.mErrorCode, c.expectedCode);
        EXPECT_EQ(error.mDescription, c.expectedDescription);
    }
}

TEST(TQErrorTest, CopiesTakeBothFieldsAsTheyAre) {
    // Starts from a known code, then edits the public fields directly, giving an object whose code
    // and text no longer match the table.
    TQError source(TQError::SERVER_BUSY);
    source.mErrorCode = TQError::NO_ERROR;
    source.mDescription.clear();

    // The copy keeps the empty description instead of refilling it from code 0, as construction
    // from a code would.
    const TQError copied(source);
    EXPECT_EQ(copied.mErrorCode, 0);
    EXPECT_EQ(copied.mDescription, "");

    // Assignment over an object with different fields must also take the unmatched pair as it is.
    TQError assigned(TQError::GENERAL_ERROR);
    assigned = source;
    EXPECT_EQ(assigned.mErrorCode, 0);
    EXPECT_EQ(assigned.mDescription, "");
}

}  // namespace
}  // namespace quorlin
