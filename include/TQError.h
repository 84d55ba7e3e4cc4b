#ifndef QUORLIN_TQERROR_H
#define QUORLIN_TQERROR_H

#include <string>

#include "QuorlinExport.h"
#include "TQBaseObject.h"

namespace quorlin {

// An error code with its description. An empty description is filled from
// the library's table of default texts; callers read and write both fields
// directly.
class QUORLIN_API TQError : public TQBaseObject {
public:
    enum TQErrorCode {
        NO_ERROR = 0,
        GENERAL_ERROR = 1,
        NETWORK_UNAVAILABLE = 2,
        DATABASE_ERROR = 3,

        INVALID_APP_KEY = 100,
        INVALID_USER_NAME = 101,
        INVALID_PASSWORD = 102,
        INVALID_URL = 103,

        USER_ALREADY_LOGIN = 200,
        USER_NOT_LOGIN = 201,
        USER_AUTHENTICATION_FAILED = 202,
        USER_ALREADY_EXIST = 203,
        USER_NOT_FOUND = 204,
        USER_ILLEGAL_ARGUMENT = 205,
        USER_LOGIN_ANOTHER_DEVICE = 206,
        USER_REMOVED = 207,
        USER_REG_FAILED = 208,
        PUSH_CONFIG_UPDATE_FAILED = 209,
        USER_PERMISSION_DENIED = 210,

        SERVER_NOT_REACHABLE = 300,
        SERVER_TIMEOUT = 301,
        SERVER_BUSY = 302,
        SERVER_UNKNOWN_ERROR = 303,
        SERVER_GET_CONFIGS_FAILED = 304,
        SERVER_SERVING_DISABLED = 305,

        FILE_NOT_FOUND = 400,
        FILE_INVALID = 401,
        FILE_UPLOAD_FAILED = 402,
        FILE_DOWNLOAD_FAILED = 403,

        MESSAGE_INVALID = 500,
        MESSAGE_INCLUDE_ILLEGAL_CONTENT = 501,

        GROUP_INVALID_ID = 600,
        GROUP_ALREADY_JOINED = 601,
        GROUP_NOT_JOINED = 602,
        GROUP_PERMISSION_DENIED = 603,
        GROUP_MEMBERS_FULL = 604,
        GROUP_NOT_EXIST = 605,

        CHATROOM_INVALID_ID = 700,
        CHATROOM_ALREADY_JOINED = 701,
        CHATROOM_NOT_JOINED = 702,
        CHATROOM_PERMISSION_DENIED = 703,
        CHATROOM_MEMBERS_FULL = 704,
        CHATROOM_NOT_EXIST = 705,

        CALL_INVALID_ID = 800,
        CALL_IN_PROGRESS = 801,
        CALL_REMOTE_OFFLINE = 802,
        CALL_CONNECTION_FAILED = 803,
        CALL_INVALID_CAMERA_INDEX = 804,
        CALL_CANCEL = 805,
        CALL_PERMISSION_DENIED = 806,
        CALL_NOT_JOINED = 807,
        CALL_JOIN_FAILED = 808,
        CALL_CREATE_FAILED = 809,
        CALL_UNSUBSCRIBE_FAILED = 810
    };

    // Keeps any code, negative ones included; an empty description becomes
    // the code's default text (empty for a code without one).
    TQError(int errorCode = NO_ERROR, const std::string& description = "");
    // Copies code and description as they are, without a lookup.
    TQError(const TQError& other);
    TQError& operator=(const TQError& other);
    ~TQError() override;

    // A negative code leaves the error unchanged. Otherwise the code is
    // replaced, and so is the description: by the given text, or by the new
    // code's default text when the given one is empty.
    void setErrorCode(int errorCode, const std::string& description);

    int mErrorCode;
    std::string mDescription;
};

}  // namespace quorlin

#endif
