/*
 * Gives each error code a default English description and fills it in whenever a TQError gets an
 * empty one. The texts live in a compile-time table sorted by code, which defaultDescription
 * searches by binary search. Both the constructor and setErrorCode call it when the description
 * passed is empty. setErrorCode ignores negative codes, while the constructor takes any code as
 * given.
 */
#include "TQError.h"

#include <algorithm>
#include <iterator>

namespace quorlin {

namespace {

// One row of the table. Its text points at a string literal, so it lives for the whole program and
// is copied into a std::string only when looked up.
struct ErrorDescription {
    int code;
    const char* text;
};

// Sorted by code; constant-initialised, so it is complete before any code of
// the library runs and is never written afterwards.
constexpr ErrorDescription ERROR_DESCRIPTIONS[] = {
    {TQError::NO_ERROR, "No error"},
    {TQError::GENERAL_ERROR, "General error"},
    {TQError::NETWORK_UNAVAILABLE, "Network isn't avaliable"},
    {TQError::DATABASE_ERROR, "Database operation failed"},
    {TQError::INVALID_APP_KEY, "Appkey is invalid"},
    {TQError::INVALID_USER_NAME, "Username is illegal"},
    {TQError::INVALID_PASSWORD, "Password is illegal"},
    {TQError::INVALID_URL, "URL is invalid"},
    {TQError::USER_ALREADY_LOGIN, "User is already login"},
    {TQError::USER_NOT_LOGIN, "User is not login"},
    {TQError::USER_AUTHENTICATION_FAILED, "Username or password is wrong"},
    {TQError::USER_ALREADY_EXIST, "User already exist"},
    {TQError::USER_NOT_FOUND, "User dosn't exist"},
    {TQError::USER_ILLEGAL_ARGUMENT, "Illegal argument"},
    {TQError::USER_LOGIN_ANOTHER_DEVICE, "User logged into another device"},
    {TQError::USER_REMOVED, "User was removed from server"},
    {TQError::USER_REG_FAILED, "Registration failed."},
    {TQError::PUSH_CONFIG_UPDATE_FAILED, "Update push configuration failed"},
    {TQError::USER_PERMISSION_DENIED, "User has no permission for this operation"},
    {TQError::SERVER_NOT_REACHABLE, "Server is not reachable"},
    {TQError::SERVER_TIMEOUT, "Server response timeout"},
    {TQError::SERVER_BUSY, "Server is busy"},
    {TQError::SERVER_UNKNOWN_ERROR, "Unknown server error"},
    {TQError::SERVER_GET_CONFIGS_FAILED, "Can't get server configs"},
    {TQError::SERVER_SERVING_DISABLED, "Serving is disabled"},
    {TQError::FILE_NOT_FOUND, "File is not found."},
    {TQError::FILE_INVALID, "File is invalid"},
    {TQError::FILE_UPLOAD_FAILED, "File uploading failure"},
    {TQError::FILE_DOWNLOAD_FAILED, "File downloading failure"},
    {TQError::MESSAGE_INVALID, "Message is invalid"},
    {TQError::MESSAGE_INCLUDE_ILLEGAL_CONTENT, "Message includes illegal content"},
    {TQError::GROUP_INVALID_ID, "Group id is invalid"},
    {TQError::GROUP_ALREADY_JOINED, "User already joined the group"},
    {TQError::GROUP_NOT_JOINED, "User has not joined the group"},
    {TQError::GROUP_PERMISSION_DENIED, "User has no permission for this operation"},
    {TQError::GROUP_MEMBERS_FULL, "Reach the max group capacity"},
    {TQError::GROUP_NOT_EXIST, "Object does not exist"},
    {TQError::CHATROOM_INVALID_ID, "Chat room id is invalid"},
    {TQError::CHATROOM_ALREADY_JOINED, "User already joined the chat room"},
    {TQError::CHATROOM_NOT_JOINED, "User has not joined the chat room"},
    {TQError::CHATROOM_PERMISSION_DENIED, "User has no permission for this operation"},
    {TQError::CHATROOM_MEMBERS_FULL, "Reach the max chat room capacity"},
    {TQError::CHATROOM_NOT_EXIST, "Chat room does not exist"},
    {TQError::CALL_INVALID_ID, "Call id is invalid"},
    {TQError::CALL_IN_PROGRESS, "Calling in progress"},
    {TQError::CALL_REMOTE_OFFLINE, "Remote user is offline"},
    {TQError::CALL_CONNECTION_FAILED, "Establish connection failed"},
    {TQError::CALL_INVALID_CAMERA_INDEX, "Invalid camera index"},
    {TQError::CALL_CANCEL, "Call cancel operation"},
    {TQError::CALL_PERMISSION_DENIED, "Call permission denied"},
    {TQError::CALL_NOT_JOINED, "Call not joined"},
    {TQError::CALL_JOIN_FAILED, "Call join failed"},
    {TQError::CALL_CREATE_FAILED, "Call create failed"},
    {TQError::CALL_UNSUBSCRIBE_FAILED, "Call unsub failed"},
};

// The count is written out, so adding or removing a row fails to compile until this number is
// changed along with it.
static_assert(std::size(ERROR_DESCRIPTIONS) == 54, "one text for each error code");

// The default text of a code; empty for a code without one.
std::string defaultDescription(int code) {
    // Both the miss check and lower_bound compare against this one-past-the-last position of the
    // table.
    const auto end = std::end(ERROR_DESCRIPTIONS);
    // lower_bound needs the rows in ascending code order and finds the first row whose code is not
    // below the one asked for; a row placed out of order can be missed even though it is present.
    const auto it = std::lower_bound(
        std::begin(ERROR_DESCRIPTIONS), end, code,
        [](const ErrorDescription& entry, int key) { return entry.code < key; });
    // A code falling between two rows lands on the larger one, and a code above the last row lands
    // on end; both fail the equality check and give an empty text rather than a neighbour's text.
    if (it == end || it->code != code) return std::string();
    return it->text;
}

}  // namespace

TQError::TQError(int errorCode, const std::string& description)
    : mErrorCode(errorCode), mDescription(description) {
    // Only an empty description is replaced; a code with no row in the table leaves it empty.
    if (mDescription.empty()) mDescription = defaultDescription(mErrorCode);
}

TQError::TQError(const TQError& other) = default;

TQError& TQError::operator=(const TQError& other) = default;

TQError::~TQError() = default;

void TQError::setErrorCode(int errorCode, const std::string& description) {
    // A negative code returns at once, leaving both the code and the description as they were.
    if (errorCode < 0) return;
    mErrorCode = errorCode;
    // The old description never survives: an empty one passed in is replaced by the new code's
    // default text, not kept from before.
    mDescription = description.empty() ? defaultDescription(errorCode) : description;
}

}  // namespace quorlin
