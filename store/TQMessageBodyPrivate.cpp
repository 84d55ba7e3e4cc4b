/*
 * Writes message bodies as JSON members and reads them back, with one private part per kind of
 * body. Each encode writes the type key and then the kind's fields, taken from the body's members.
 * withLocalFields adds the local path and download statuses, which are left out otherwise.
 * decode(const std::string&) parses the text and passes an object to the kind's decode, which
 * reads each key only when it is present with the expected JSON type and otherwise leaves the
 * field as it was; makeBody gives an empty body of a kind to decode into.
 */
#include "store/TQMessageBodyPrivate.h"

#include <cstdint>

#include "foundation/TQConstants.h"

namespace quorlin {

namespace {

using Value = rapidjson::Value;
using DownloadStatus = TQFileMessageBody::TQDownloadStatus;

// TEXT and any value not listed map to the text type name, just as makeBody falls back to a text
// body.
const std::string& typeName(TQMessageBody::TQMessageBodyType type) {
    switch (type) {
    case TQMessageBody::IMAGE:
        return BODY_TYPE_IMAGE;
    case TQMessageBody::VIDEO:
        return BODY_TYPE_VIDEO;
    case TQMessageBody::LOCATION:
        return BODY_TYPE_LOCATION;
    case TQMessageBody::VOICE:
        return BODY_TYPE_VOICE;
    case TQMessageBody::FILE:
        return BODY_TYPE_FILE;
    case TQMessageBody::COMMAND:
        return BODY_TYPE_COMMAND;
    case TQMessageBody::TEXT:
        break;
    }
    return BODY_TYPE_TEXT;
}

// Every encode writes the type key first, before the kind's fields.
void writeType(TQJsonWriter& writer, const TQMessageBody& body) {
    writeKey(writer, MESSAGE_KEY_TYPE);
    writeString(writer, typeName(body.type()));
}

void writeStringMember(TQJsonWriter& writer, const std::string& key, const std::string& text) {
    writeKey(writer, key);
    writeString(writer, text);
}

// The size is a nested object of two doubles under key.
void writeSize(TQJsonWriter& writer, const std::string& key, const std::string& widthKey,
               const std::string& heightKey, double width, double height) {
    writeKey(writer, key);
    writer.StartObject();
    writeKey(writer, widthKey);
    writeDouble(writer, width);
    writeKey(writer, heightKey);
    writeDouble(writer, height);
    writer.EndObject();
}

// The member `key` of the object, or null when it is absent. A key given
// twice is read from its first occurrence.
const Value* member(const Value& object, const std::string& key) {
    const auto found = object.FindMember(key.c_str());
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// On any failure out is left untouched, so a caller's default or earlier value stays. The
// length-based assign keeps a string with embedded null characters whole.
bool readString(const Value& object, const std::string& key, std::string& out) {
    const Value* value = member(object, key);
    if (value == nullptr || !value->IsString()) return false;
    out.assign(value->GetString(), value->GetStringLength());
    return true;
}

// IsInt is false for numbers with a fraction and for integers outside int, so 3.5 or 3000000000 is
// rejected, not truncated.
bool readInt(const Value& object, const std::string& key, int& out) {
    const Value* value = member(object, key);
    if (value == nullptr || !value->IsInt()) return false;
    out = value->GetInt();
    return true;
}

// Any integer that fits in 64 signed bits passes, so attachment lengths beyond int survive.
bool readInt64(const Value& object, const std::string& key, std::int64_t& out) {
    const Value* value = member(object, key);
    if (value == nullptr || !value->IsInt64()) return false;
    out = value->GetInt64();
    return true;
}

// Only the four statuses there are: any other number would make an
// enumeration value that does not exist.
bool readStatus(const Value& object, const std::string& key, DownloadStatus& out) {
    // A rejected number leaves out as it was, so callers keep their PENDING default and skip the
    // setter.
    int number = 0;
    if (!readInt(object, key, number) || number < TQFileMessageBody::DOWNLOADING ||
        number > TQFileMessageBody::PENDING)
        return false;
    out = static_cast<DownloadStatus>(number);
    return true;
}

// Sizes and coordinates are taken from floating numbers only, the form the
// writer gives them.
bool isFloating(const Value* value) { return value != nullptr && value->IsDouble(); }

bool readSize(const Value& object, const std::string& key, const std::string& widthKey,
              const std::string& heightKey, double& width, double& height) {
    // Both width and height must be floating numbers: an integer 0 fails IsDouble, while 0.0
    // passes. On failure width and height keep what they held.
    const Value* size = member(object, key);
    if (size == nullptr || !size->IsObject()) return false;
    const Value* w = member(*size, widthKey);
    const Value* h = member(*size, heightKey);
    if (!isFloating(w) || !isFloating(h)) return false;
    width = w->GetDouble();
    height = h->GetDouble();
    return true;
}

// The keys every attachment writes first: "url", "filename", "secret" (only
// when there is one). Called under the body's lock.
void writeFileHead(TQJsonWriter& writer, const std::string& remotePath, const std::string& displayName,
                   const std::string& secretKey) {
    // url and filename are always written, even when empty.
    writeStringMember(writer, MESSAGE_KEY_URL, remotePath);
    writeStringMember(writer, MESSAGE_KEY_FILENAME, displayName);
    if (!secretKey.empty()) writeStringMember(writer, MESSAGE_KEY_SECRET, secretKey);
}

// Written as 64 bits so lengths of 2 GiB and more keep their value.
void writeFileLength(TQJsonWriter& writer, std::int64_t length) {
    writeKey(writer, MESSAGE_KEY_FILE_LENGTH);
    writer.Int64(length);
}

void writeLocalFile(TQJsonWriter& writer, const std::string& localPath, DownloadStatus status) {
    writeStringMember(writer, MESSAGE_KEY_LOCAL_PATH, localPath);
    writeKey(writer, MESSAGE_KEY_DOWNLOAD_STATUS);
    writer.Int(status);
}

void writeThumbnailLocal(TQJsonWriter& writer, const std::string& localPath, DownloadStatus status) {
    writeStringMember(writer, MESSAGE_KEY_THUMBNAIL_LOCAL_PATH, localPath);
    writeKey(writer, MESSAGE_KEY_THUMBNAIL_DOWNLOAD_STATUS);
    writer.Int(status);
}

// The keys of a file body that come before any kind's own: "filename",
// "url" and, after `between` (the voice and video duration), "file_length"
// and "secret".
template <class Between>
void readFileHead(const Value& object, TQFileMessageBody& body, Between between) {
    // text is reused for each key. A failed read leaves it unchanged, but its setter is then
    // skipped, so an earlier value never reaches the wrong field.
    std::string text;
    std::int64_t length = 0;
    if (readString(object, MESSAGE_KEY_FILENAME, text)) body.setDisplayName(text);
    if (readString(object, MESSAGE_KEY_URL, text)) body.setRemotePath(text);
    // The hook runs between the two pairs; the file and image decoders pass an empty one.
    between();
    if (readInt64(object, MESSAGE_KEY_FILE_LENGTH, length)) body.setFileLength(length);
    if (readString(object, MESSAGE_KEY_SECRET, text)) body.setSecretKey(text);
}

// "localPath", then the status through setDownloadStatus, so a stored
// SUCCESS without a length takes the local file's.
void readLocalFile(const Value& object, TQFileMessageBody& body) {
    std::string path;
    DownloadStatus status = TQFileMessageBody::PENDING;
    // The path is set before the status, so the fallback in setDownloadStatus measures the file at
    // the path just read.
    if (readString(object, MESSAGE_KEY_LOCAL_PATH, path)) body.setLocalPath(path);
    if (readStatus(object, MESSAGE_KEY_DOWNLOAD_STATUS, status)) body.setDownloadStatus(status);
}

}  // namespace

TQMessageBodyPrivate::TQMessageBodyPrivate(TQMessageBody* body) : mBody(body) {}

TQMessageBodyPrivate::~TQMessageBodyPrivate() = default;

void TQMessageBodyPrivate::decode(const std::string& json) {
    rapidjson::Document document;
    // Text that is not JSON, or not a JSON object, leaves the body unchanged.
    if (!parseJson(json, document) || !document.IsObject()) return;
    // The cast picks the overload that takes a JSON value, which is the kind's own decode.
    decode(static_cast<const Value&>(document));
}

// Returns the private part that the body's last init() installed.
TQMessageBodyPrivate& TQMessageBodyPrivate::of(const TQMessageBody& body) { return *body.mPrivate; }

// Each body comes out as its default constructor leaves it, ready to decode into.
std::shared_ptr<TQMessageBody> TQMessageBodyPrivate::makeBody(TQMessageBody::TQMessageBodyType type) {
    switch (type) {
    case TQMessageBody::IMAGE:
        return std::make_shared<TQImageMessageBody>();
    case TQMessageBody::VIDEO:
        return std::make_shared<TQVideoMessageBody>();
    case TQMessageBody::LOCATION:
        return std::shared_ptr<TQMessageBody>(new TQLocationMessageBody());
    case TQMessageBody::VOICE:
        return std::make_shared<TQVoiceMessageBody>();
    case TQMessageBody::FILE:
        return std::make_shared<TQFileMessageBody>(TQMessageBody::FILE);
    case TQMessageBody::COMMAND:
        return std::shared_ptr<TQMessageBody>(new TQCmdMessageBody());
    case TQMessageBody::TEXT:
        break;
    }
    return std::make_shared<TQTextMessageBody>();
}

// Text

void TQTextMessageBodyPrivate::encode(TQJsonWriter& writer, bool) const {
    const auto& body = static_cast<const TQTextMessageBody&>(*mBody);
    writeType(writer, body);
    writeStringMember(writer, MESSAGE_KEY_TEXT, body.mText);
}

void TQTextMessageBodyPrivate::decode(const Value& object) {
    auto& body = static_cast<TQTextMessageBody&>(*mBody);
    std::string text;
    // Without a string text key the text is kept; otherwise the new text is moved in under the
    // lock.
    if (!readString(object, MESSAGE_KEY_TEXT, text)) return;
    std::lock_guard<std::mutex> lock(body.mMutex);
    body.mText = std::move(text);
}

// Location

void TQLocationMessageBodyPrivate::encode(TQJsonWriter& writer, bool) const {
    const auto& body = static_cast<const TQLocationMessageBody&>(*mBody);
    std::lock_guard<std::mutex> lock(body.mMutex);
    writeType(writer, body);
    writeStringMember(writer, MESSAGE_KEY_ADDRESS, body.mAddress);
    writeKey(writer, MESSAGE_KEY_LATITUDE);
    writeDouble(writer, body.mLatitude);
    writeKey(writer, MESSAGE_KEY_LONGITUDE);
    writeDouble(writer, body.mLongitude);
}

void TQLocationMessageBodyPrivate::decode(const Value& object) {
    auto& body = static_cast<TQLocationMessageBody&>(*mBody);
    const Value* latitude = member(object, MESSAGE_KEY_LATITUDE);
    const Value* longitude = member(object, MESSAGE_KEY_LONGITUDE);
    // Both coordinates must be floating numbers, or nothing changes. The address is optional, and
    // when it is absent or not a string it becomes empty rather than being kept.
    if (!isFloating(latitude) || !isFloating(longitude)) return;
    std::string address;
    readString(object, MESSAGE_KEY_ADDRESS, address);
    std::lock_guard<std::mutex> lock(body.mMutex);
    body.mLatitude = latitude->GetDouble();
    body.mLongitude = longitude->GetDouble();
    body.mAddress = std::move(address);
}

// Command: the params travel on the wire only.

void TQCmdMessageBodyPrivate::encode(TQJsonWriter& writer, bool) const {
    const auto& body = static_cast<const TQCmdMessageBody&>(*mBody);
    // Only the type and the action are written.
    std::lock_guard<std::mutex> lock(body.mMutex);
    writeType(writer, body);
    writeStringMember(writer, MESSAGE_KEY_ACTION, body.mAction);
}

void TQCmdMessageBodyPrivate::decode(const Value& object) {
    std::string action;
    // A missing or non-string action keeps the current one.
    if (readString(object, MESSAGE_KEY_ACTION, action)) static_cast<TQCmdMessageBody&>(*mBody).setAction(action);
}

// File

void TQFileMessageBodyPrivate::encode(TQJsonWriter& writer, bool withLocalFields) const {
    const auto& body = static_cast<const TQFileMessageBody&>(*mBody);
    // The fields are read as members under one lock, since the locked getters would try to take
    // the same std::mutex again.
    std::lock_guard<std::mutex> lock(body.mMutex);
    writeType(writer, body);
    writeFileHead(writer, body.mRemotePath, body.mDisplayName, body.mSecretKey);
    writeFileLength(writer, body.mFileLength);
    // Without local fields, a reader gets only the remote address, name, secret and length.
    if (withLocalFields) writeLocalFile(writer, body.mLocalPath, body.mDownloadStatus);
}

void TQFileMessageBodyPrivate::decode(const Value& object) {
    auto& body = static_cast<TQFileMessageBody&>(*mBody);
    // No field sits between the head pairs of a plain file.
    readFileHead(object, body, [] {});
    readLocalFile(object, body);
}

// Voice

void TQVoiceMessageBodyPrivate::encode(TQJsonWriter& writer, bool withLocalFields) const {
    const auto& body = static_cast<const TQVoiceMessageBody&>(*mBody);
    std::lock_guard<std::mutex> lock(body.mMutex);
    writeType(writer, body);
    writeFileHead(writer, body.mRemotePath, body.mDisplayName, body.mSecretKey);
    writeKey(writer, MESSAGE_KEY_DURATION);
    // The duration comes between the head and the file length, the same place where readFileHead's
    // hook reads it.
    writer.Int(body.mDuration);
    writeFileLength(writer, body.mFileLength);
    if (withLocalFields) writeLocalFile(writer, body.mLocalPath, body.mDownloadStatus);
}

void TQVoiceMessageBodyPrivate::decode(const Value& object) {
    auto& body = static_cast<TQVoiceMessageBody&>(*mBody);
    // The hook reads the duration; a missing or non-int value keeps the current one.
    readFileHead(object, body, [&] {
        int duration = 0;
        if (readInt(object, MESSAGE_KEY_DURATION, duration)) body.setDuration(duration);
    });
    readLocalFile(object, body);
}

// Image

void TQImageMessageBodyPrivate::encode(TQJsonWriter& writer, bool withLocalFields) const {
    const auto& body = static_cast<const TQImageMessageBody&>(*mBody);
    // One lock covers both the image and the thumbnail fields, so both halves come from the same
    // moment.
    std::lock_guard<std::mutex> lock(body.mMutex);
    writeType(writer, body);
    writeFileHead(writer, body.mRemotePath, body.mDisplayName, body.mSecretKey);
    writeSize(writer, MESSAGE_KEY_SIZE, MESSAGE_KEY_WIDTH, MESSAGE_KEY_HEIGHT, body.mSize.width,
              body.mSize.height);
    writeFileLength(writer, body.mFileLength);
    if (withLocalFields) writeLocalFile(writer, body.mLocalPath, body.mDownloadStatus);
    // A thumbnail never uploaded has no block; reading falls back to the
    // image's own address and secret.
    if (!body.mThumbnailRemotePath.empty()) {
        writeStringMember(writer, MESSAGE_KEY_THUMBNAIL_URL, body.mThumbnailRemotePath);
        // A missing secret reads as the image's own: an empty one is written
        // when the image has one, or it would come back as the image's.
        if (!body.mThumbnailSecretKey.empty() || !body.mSecretKey.empty())
            writeStringMember(writer, MESSAGE_KEY_THUMBNAIL_SECRET, body.mThumbnailSecretKey);
        writeStringMember(writer, MESSAGE_KEY_THUMBNAIL_FILENAME, body.mThumbnailDisplayName);
        writeKey(writer, MESSAGE_KEY_THUMBNAIL_FILE_LENGTH);
        writer.Int64(body.mThumbnailFileLength);
        writeSize(writer, MESSAGE_KEY_THUMBNAIL_SIZE, MESSAGE_KEY_THUMBNAIL_WIDTH, MESSAGE_KEY_THUMBNAIL_HEIGHT,
                  body.mThumbnailSize.width, body.mThumbnailSize.height);
    }
    // The thumbnail's local path and status are written whenever local fields are, even without a
    // remote thumbnail block.
    if (withLocalFields)
        writeThumbnailLocal(writer, body.mThumbnailLocalPath, body.mThumbnailDownloadStatus);
}

void TQImageMessageBodyPrivate::decode(const Value& object) {
    auto& body = static_cast<TQImageMessageBody&>(*mBody);
    readFileHead(object, body, [] {});
    // width and height are reused below for the thumbnail size. readSize writes them only on
    // success, and the setter runs only then.
    double width = 0;
    double height = 0;
    if (readSize(object, MESSAGE_KEY_SIZE, MESSAGE_KEY_WIDTH, MESSAGE_KEY_HEIGHT, width, height))
        body.setSize(TQImageMessageBody::Size(width, height));
    readLocalFile(object, body);

    std::string text;
    // An empty address reads as none, as the writer leaves it out: otherwise
    // the next write and read would give the image's own address instead.
    const bool hasThumbnail = readString(object, MESSAGE_KEY_THUMBNAIL_URL, text) && !text.empty();
    // remotePath() is read after readFileHead, so the fallback is the address just decoded.
    // Example: url "a" with no thumbnail url sets the thumbnail address to "a".
    body.setThumbnailRemotePath(hasThumbnail ? text : body.remotePath());
    // A thumbnail secret that is present, even if empty, is taken as it is; an absent one takes
    // the image's secret.
    body.setThumbnailSecretKey(readString(object, MESSAGE_KEY_THUMBNAIL_SECRET, text) ? text : body.secretKey());
    if (readString(object, MESSAGE_KEY_THUMBNAIL_LOCAL_PATH, text)) body.setThumbnailLocalPath(text);
    if (readString(object, MESSAGE_KEY_THUMBNAIL_FILENAME, text)) body.setThumbnailDisplayName(text);
    std::int64_t length = 0;
    if (readInt64(object, MESSAGE_KEY_THUMBNAIL_FILE_LENGTH, length)) body.setThumbnailFileLength(length);
    DownloadStatus status = TQFileMessageBody::PENDING;
    // The status is set after the thumbnail path and length, so a SUCCESS with no length measures
    // the thumbnail file at the path just read.
    if (readStatus(object, MESSAGE_KEY_THUMBNAIL_DOWNLOAD_STATUS, status)) body.setThumbnailDownloadStatus(status);
    if (readSize(object, MESSAGE_KEY_THUMBNAIL_SIZE, MESSAGE_KEY_THUMBNAIL_WIDTH, MESSAGE_KEY_THUMBNAIL_HEIGHT, width,
                 height))
        body.setThumbnailSize(TQImageMessageBody::Size(width, height));
}

// Video

void TQVideoMessageBodyPrivate::encode(TQJsonWriter& writer, bool withLocalFields) const {
    const auto& body = static_cast<const TQVideoMessageBody&>(*mBody);
    std::lock_guard<std::mutex> lock(body.mMutex);
    writeType(writer, body);
    writeFileHead(writer, body.mRemotePath, body.mDisplayName, body.mSecretKey);
    writeSize(writer, MESSAGE_KEY_SIZE, MESSAGE_KEY_WIDTH, MESSAGE_KEY_HEIGHT, body.mSize.width,
              body.mSize.height);
    writeKey(writer, MESSAGE_KEY_DURATION);
    writer.Int(body.mDuration);
    writeFileLength(writer, body.mFileLength);
    if (withLocalFields) writeLocalFile(writer, body.mLocalPath, body.mDownloadStatus);
    // The thumbnail address is written even when empty, and its secret only when there is one.
    writeStringMember(writer, MESSAGE_KEY_THUMBNAIL_URL, body.mThumbnailRemotePath);
    if (!body.mThumbnailSecretKey.empty())
        writeStringMember(writer, MESSAGE_KEY_THUMBNAIL_SECRET, body.mThumbnailSecretKey);
    if (withLocalFields)
        writeThumbnailLocal(writer, body.mThumbnailLocalPath, body.mThumbnailDownloadStatus);
}

void TQVideoMessageBodyPrivate::decode(const Value& object) {
    auto& body = static_cast<TQVideoMessageBody&>(*mBody);
    readFileHead(object, body, [&] {
        int duration = 0;
        if (readInt(object, MESSAGE_KEY_DURATION, duration)) body.setDuration(duration);
    });
    double width = 0;
    double height = 0;
    if (readSize(object, MESSAGE_KEY_SIZE, MESSAGE_KEY_WIDTH, MESSAGE_KEY_HEIGHT, width, height))
        body.setSize(TQVideoMessageBody::Size(width, height));
    readLocalFile(object, body);

    std::string text;
    // Unlike the image, the video keeps its current values for absent thumbnail keys, with no
    // fallback to its own address or secret.
    if (readString(object, MESSAGE_KEY_THUMBNAIL_URL, text)) body.setThumbnailRemotePath(text);
    if (readString(object, MESSAGE_KEY_THUMBNAIL_SECRET, text)) body.setThumbnailSecretKey(text);
    if (readString(object, MESSAGE_KEY_THUMBNAIL_LOCAL_PATH, text)) body.setThumbnailLocalPath(text);
    DownloadStatus status = TQFileMessageBody::PENDING;
    // A video thumbnail's status is stored as given, without filling in any length.
    if (readStatus(object, MESSAGE_KEY_THUMBNAIL_DOWNLOAD_STATUS, status)) body.setThumbnailDownloadStatus(status);
}

}  // namespace quorlin
