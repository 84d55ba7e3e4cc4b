#ifndef QUORLIN_FOUNDATION_TQCONSTANTS_H
#define QUORLIN_FOUNDATION_TQCONSTANTS_H

// The library's fixed vocabulary: file names, defaults, JSON keys,
// server-list keys, debug commands, log and statistics names (the store
// names its own tables and columns). Header-only
// (inline, one definition each). Values are used exactly as written, case included.

#include <string>

namespace quorlin {

// Configuration defaults

inline const std::string CONFIG_FILE_NAME = "config.json";
// Deployment defaults; the configuration overrides them.
inline const std::string DEFAULT_CHAT_DOMAIN = "chat.quorlin.invalid";
inline const std::string DEFAULT_CONFERENCE_DOMAIN = "conference.quorlin.invalid";
inline const std::string DEFAULT_RESOURCE = "mobile";
inline const std::string SDK_VERSION = "3.2.0";

// Server-list expiry key (in the configuration)

inline const std::string DNS_TIME_KEY = "dns_time";

// Serving-configuration keys

inline const std::string DELAY_SECONDS_KEY = "delay_seconds";
inline const std::string IDLE_SECONDS_KEY = "idle_seconds";
inline const std::string SERVING_TYPE_KEY = "serving_type";

// REST reply keys

inline const std::string KEY_AFFILIATIONS_COUNT = "affiliations_count";
inline const std::string KEY_ALLOWINVITES = "allowinvites";
inline const std::string KEY_ID = "id";
inline const std::string KEY_NAME = "name";
inline const std::string KEY_CURSOR = "cursor";
inline const std::string KEY_DATA = "data";
inline const std::string KEY_DESCRIPTION = "description";
inline const std::string KEY_ENTITIES = "entities";
inline const std::string KEY_ERROR = "error";
inline const std::string KEY_GROUPID = "groupid";
inline const std::string KEY_GROUPNAME = "groupname";
inline const std::string KEY_MAXUSERS = "maxusers";
inline const std::string KEY_MEMBER = "member";
inline const std::string KEY_MEMBERSONLY = "membersonly";
inline const std::string KEY_OWNER = "owner";
inline const std::string KEY_PUBLIC = "public";
inline const std::string KEY_ROSTER = "roster";
inline const std::string KEY_SHARE_SECRET = "share-secret";
inline const std::string KEY_SHIELDGROUP = "shieldgroup";
inline const std::string KEY_URI = "uri";
inline const std::string KEY_UUID = "uuid";
inline const std::string KEY_VERSION = "version";

// Message JSON keys and body type names (the stored form of a message)

inline const std::string MESSAGE_KEY_FROM = "from";
inline const std::string MESSAGE_KEY_TO = "to";
inline const std::string MESSAGE_KEY_BODIES = "bodies";
inline const std::string MESSAGE_KEY_EXT = "ext";
inline const std::string MESSAGE_KEY_IS_JSON_STRING = "IsJsonString";
inline const std::string MESSAGE_KEY_TYPE = "type";
inline const std::string MESSAGE_KEY_TEXT = "msg";
inline const std::string MESSAGE_KEY_ACTION = "action";
inline const std::string MESSAGE_KEY_ADDRESS = "addr";
inline const std::string MESSAGE_KEY_LATITUDE = "lat";
inline const std::string MESSAGE_KEY_LONGITUDE = "lng";
inline const std::string MESSAGE_KEY_FILENAME = "filename";
inline const std::string MESSAGE_KEY_URL = "url";
inline const std::string MESSAGE_KEY_SECRET = "secret";
inline const std::string MESSAGE_KEY_LOCAL_PATH = "localPath";
inline const std::string MESSAGE_KEY_FILE_LENGTH = "file_length";
inline const std::string MESSAGE_KEY_DOWNLOAD_STATUS = "attachmentDownloadStatus";
inline const std::string MESSAGE_KEY_DURATION = "length";
inline const std::string MESSAGE_KEY_SIZE = "size";
inline const std::string MESSAGE_KEY_WIDTH = "width";
inline const std::string MESSAGE_KEY_HEIGHT = "height";
inline const std::string MESSAGE_KEY_THUMBNAIL_URL = "thumb";
inline const std::string MESSAGE_KEY_THUMBNAIL_SECRET = "thumb_secret";
inline const std::string MESSAGE_KEY_THUMBNAIL_LOCAL_PATH = "thumbLocalPath";
inline const std::string MESSAGE_KEY_THUMBNAIL_FILENAME = "thumbFilename";
inline const std::string MESSAGE_KEY_THUMBNAIL_FILE_LENGTH = "thumbFileLength";
inline const std::string MESSAGE_KEY_THUMBNAIL_DOWNLOAD_STATUS = "thumbnailDownloadStatus";
inline const std::string MESSAGE_KEY_THUMBNAIL_SIZE = "thumbSize";
inline const std::string MESSAGE_KEY_THUMBNAIL_WIDTH = "thumbWidth";
inline const std::string MESSAGE_KEY_THUMBNAIL_HEIGHT = "thumbHeight";
inline const std::string BODY_TYPE_TEXT = "txt";
inline const std::string BODY_TYPE_IMAGE = "img";
inline const std::string BODY_TYPE_VIDEO = "video";
inline const std::string BODY_TYPE_LOCATION = "loc";
inline const std::string BODY_TYPE_VOICE = "audio";
inline const std::string BODY_TYPE_FILE = "file";
inline const std::string BODY_TYPE_COMMAND = "cmd";

// Server list: request address and parameters, document keys

inline const std::string SERVER_LIST_URL_DIR = "quorlin";
// Also the name of the saved list in the work directory.
inline const std::string SERVER_LIST_PATH = "/server.json";
// Deployment defaults; the configuration overrides them. Both end in
// "/" + SERVER_LIST_URL_DIR + SERVER_LIST_PATH.
inline const std::string DEFAULT_RESOLVER_URL = "http://resolver.quorlin.invalid/quorlin/server.json";
inline const std::string BACKUP_RESOLVER_URL = "http://192.0.2.10/quorlin/server.json";
inline const std::string SDK_VERSION_PARAM = "sdk_version";
inline const std::string APP_KEY_PARAM = "app_key";
inline const std::string FILE_VERSION_PARAM = "file_version";
inline const std::string DEPLOY_NAME_KEY = "deploy_name";
inline const std::string GCM_ENABLED_KEY = "gcm_enabled";
inline const std::string VALID_BEFORE_KEY = "valid_before";
inline const std::string FILE_VERSION_KEY = "file_version";
inline const std::string RESOLVER_KEY = "resolver";
inline const std::string REST_KEY = "rest";
// A server list without it is rejected.
inline const std::string MSYNC_IM_KEY = "msync-im";
inline const std::string HOSTS_KEY = "hosts";
inline const std::string DOMAIN_KEY = "domain";
inline const std::string IP_KEY = "ip";
inline const std::string PORT_KEY = "port";
inline const std::string PROTOCOL_KEY = "protocol";
inline const std::string SERVING_CONFIG_KEY = "serving_config";

// Single components

inline const std::string KEY_ACCESS_TOKEN = "access_token";
// Key under which a ping waits for its pong.
inline const std::string PING_PONG_IDENTIFIER = "PING_PONG_IDENTIFIER*";
// Put in front of a token sent in place of a password.
inline const std::string TOKEN_PREFIX = "$t$";

// Debug commands: actions of received command messages that the library
// consumes itself. Every action begins with DEBUG_COMMAND_PREFIX; the
// delayed connect arrives as DEBUG_COMMAND_NAMESPACE + its action.

inline const std::string DEBUG_COMMAND_PREFIX = "tq_";
inline const std::string DEBUG_COMMAND_NAMESPACE = "quorlin::";
inline const std::string DEBUG_ACTION_RETRIEVE_DNS = "tq_retrieve_dns";
inline const std::string DEBUG_ACTION_UPLOAD_DNS = "tq_upload_dns";
inline const std::string DEBUG_ACTION_CHANGE_APPKEY = "tq_change_appkey";
inline const std::string DEBUG_ACTION_CHANGE_SERVERS = "tq_change_servers";
inline const std::string DEBUG_ACTION_START_DEBUG = "tq_start_debug";
inline const std::string DEBUG_ACTION_STOP_DEBUG = "tq_stop_debug";
inline const std::string DEBUG_ACTION_UPLOAD_LOG = "tq_upload_log";
inline const std::string DEBUG_ACTION_PRINT_USER = "tq_print_user";
inline const std::string DEBUG_ACTION_DELAY_CONNECT = "tq_delay_connect";

// Log file base name

inline const std::string LOG_FILE_BASE_NAME = "quorlin";

// Elapsed-time statistics tags

inline const std::string TAG_CHAT_LOGIN_TIME = "chat login time";
inline const std::string TAG_IM_LOGIN_TIME = "im login time";
inline const std::string TAG_RETRIEVE_TOKEN_TIME = "retrieve token time";
inline const std::string TAG_RETRIEVE_GROUPS_TIME = "retrieve groups from server time";
inline const std::string TAG_RETRIEVE_CONTACTS_TIME = "retrieve contacts from server time";
inline const std::string TAG_LOAD_ALL_CONVERSATIONS_TIME = "load all conversations time";
inline const std::string TAG_LOAD_ALL_LOCAL_GROUPS = "load all local groups";
inline const std::string TAG_DOWNLOAD_FILE_TIME = "download file time";
inline const std::string TAG_UPLOAD_FILE_TIME = "upload file time";
inline const std::string TAG_RETRIEVE_GROUP_DETAIL = "retrieve group detail";

}  // namespace quorlin

#endif
