#ifndef QUORLIN_STORE_TQSTORENAMES_H
#define QUORLIN_STORE_TQSTORENAMES_H

// The tables and columns of the user's store, each named here once: the
// schema (TQDatabase.cpp) and every statement of the store build their text
// from these. They are the file's format, which other versions read too:
// used exactly as written, case included. A table that one file alone uses
// is named in that file (received_command, TQDatabaseReceived.cpp).

#include <string>

namespace quorlin {

inline const std::string TABLE_PROFILE = "profile";
inline const std::string COLUMN_PROFILE_USERNAME = "username";
inline const std::string COLUMN_PROFILE_TOKEN = "token";
inline const std::string COLUMN_PROFILE_TOKEN_SAVEDTIME = "token_savedtime";
inline const std::string COLUMN_PROFILE_ROSTERVERSION = "rosterversion";

inline const std::string TABLE_MESSAGE = "message";
inline const std::string COLUMN_MESSAGE_ID = "msgid";
inline const std::string COLUMN_MESSAGE_TIME = "msgtime";
inline const std::string COLUMN_MESSAGE_SERVERTIME = "servertime";
inline const std::string COLUMN_MESSAGE_DIRECTION = "msgdirection";
inline const std::string COLUMN_MESSAGE_CONVERSATION = "conversation";
inline const std::string COLUMN_MESSAGE_BODY = "msgbody";
inline const std::string COLUMN_MESSAGE_BODYTYPE = "bodytype";
inline const std::string COLUMN_MESSAGE_TYPE = "msgtype";
inline const std::string COLUMN_MESSAGE_STATUS = "status";
inline const std::string COLUMN_MESSAGE_ISACKED = "isacked";
inline const std::string COLUMN_MESSAGE_ISDELIVERED = "isdelivered";
inline const std::string COLUMN_MESSAGE_ISLISTENED = "islistened";
inline const std::string COLUMN_MESSAGE_ISREAD = "isread";

// The counters of the conversation list: per conversation id of the message
// rows, how many rows and the sum of their read flags.
inline const std::string TABLE_MESSAGE_COUNT = "message_count";
inline const std::string COLUMN_MESSAGE_COUNT_CONVERSATION = "conversation";
inline const std::string COLUMN_MESSAGE_COUNT_TOTAL = "total";
inline const std::string COLUMN_MESSAGE_COUNT_READCOUNT = "readcount";

inline const std::string TABLE_CONVERSATION = "conversation";
inline const std::string COLUMN_CONVERSATION_ID = "id";
inline const std::string COLUMN_CONVERSATION_TYPE = "type";
inline const std::string COLUMN_CONVERSATION_EXT = "ext";
inline const std::string COLUMN_CONVERSATION_UNREADCOUNT = "unreadcount";

inline const std::string TABLE_CONTACT = "contact";
inline const std::string COLUMN_CONTACT_USERNAME = "username";

inline const std::string TABLE_BLACKLIST = "blacklist";
inline const std::string COLUMN_BLACKLIST_USERNAME = "username";

inline const std::string TABLE_GROUP = "group";
inline const std::string COLUMN_GROUP_ID = "groupid";
inline const std::string COLUMN_GROUP_SUBJECT = "groupsubject";
inline const std::string COLUMN_GROUP_DESCRIPTION = "groupdescription";
inline const std::string COLUMN_GROUP_OWNER = "groupowner";
inline const std::string COLUMN_GROUP_STYLE = "groupstyle";
inline const std::string COLUMN_GROUP_MAXUSERSCOUNT = "maxuserscount";
inline const std::string COLUMN_GROUP_MEMBERS = "members";
inline const std::string COLUMN_GROUP_MEMBERSCOUNT = "memberscount";
inline const std::string COLUMN_GROUP_BANNEDLIST = "bannedlist";
inline const std::string COLUMN_GROUP_ISBLOCKED = "isblocked";

inline const std::string TABLE_CHATROOM = "chatroom";
inline const std::string COLUMN_CHATROOM_ID = "chatroomid";
inline const std::string COLUMN_CHATROOM_SUBJECT = "chatroomsubject";
inline const std::string COLUMN_CHATROOM_DESCRIPTION = "chatroomdescription";
inline const std::string COLUMN_CHATROOM_OWNER = "chatroomowner";

// Joins the user names a list-valued column holds (the group's members and
// bans).
inline const std::string LIST_SEPARATOR = ",";

// A name in single quotes, as some statements write a table's ("group" is an
// SQL keyword).
inline std::string quotedName(const std::string& name) { return "'" + name + "'"; }

}  // namespace quorlin

#endif
