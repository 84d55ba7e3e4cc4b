/*
 * Builds each kind of message body, with each body holding its fields under its own std::mutex and
 * each accessor taking one locked step. A file body made from a local path takes its name and
 * length from the file and starts as SUCCESS. A body made empty starts PENDING with length 0, to
 * be filled in later. Every constructor ends with init(), which replaces mPrivate, so the last one
 * to run, the most derived kind's, leaves that kind's private part in place; setting SUCCESS on a
 * file or on an image thumbnail fills in a missing length from the local file.
 */
#include "TQMessageBody.h"

#include <algorithm>

#include "foundation/TQUtils.h"
#include "platform/Files.h"
#include "store/TQLocked.h"
#include "store/TQMessageBodyPrivate.h"

namespace quorlin {

namespace {

// The size of the file at the path in 64 bits, so attachments of 2 GiB and
// more keep their length; 0 when nothing readable is there.
std::int64_t localFileLength(const std::string& path) {
    // A negative result from platform::fileSize is clamped to 0, so a length is never below zero.
    return std::max<std::int64_t>(0, platform::fileSize(path));
}

}  // namespace

// The kind is fixed at construction and read without the lock.
TQMessageBody::TQMessageBody(TQMessageBodyType type) : mType(type) {}

TQMessageBody::~TQMessageBody() = default;

TQMessageBody::TQMessageBodyType TQMessageBody::type() const { return mType; }

// Text

TQTextMessageBody::TQTextMessageBody(const std::string& text) : TQMessageBody(TEXT), mText(text) {
    mPrivate.reset(new TQTextMessageBodyPrivate(this));
}

TQTextMessageBody::~TQTextMessageBody() = default;

// Returns a reference into the body, valid for as long as the body lives.
const std::string& TQTextMessageBody::text() const { return mText; }

void TQTextMessageBody::dummy() const {}

// Location

TQLocationMessageBody::TQLocationMessageBody(const double& latitude, const double& longitude,
                                             const std::string& address)
    : TQMessageBody(LOCATION), mLatitude(latitude), mLongitude(longitude), mAddress(address) {
    // init() runs after the fields are set and gives this body its location private part.
    init();
}

// The empty body starts at -999.0 for both coordinates and an empty address. A decode replaces
// these only when both coordinates are floating numbers.
TQLocationMessageBody::TQLocationMessageBody() : TQLocationMessageBody(-999.0, -999.0, "") {}

TQLocationMessageBody::~TQLocationMessageBody() = default;

void TQLocationMessageBody::init() { mPrivate.reset(new TQLocationMessageBodyPrivate(this)); }

void TQLocationMessageBody::dummy() const {}

// Coordinates and address are read one at a time, each under its own lock, so two getters may see
// values from different updates.
double TQLocationMessageBody::latitude() const { return lockedGet(mMutex, mLatitude); }
double TQLocationMessageBody::longitude() const { return lockedGet(mMutex, mLongitude); }
std::string TQLocationMessageBody::address() const { return lockedGet(mMutex, mAddress); }
void TQLocationMessageBody::setLatitude(const double& latitude) { lockedSet(mMutex, mLatitude, latitude); }
void TQLocationMessageBody::setLongitude(const double& longitude) { lockedSet(mMutex, mLongitude, longitude); }
void TQLocationMessageBody::setAddress(const std::string& address) { lockedSet(mMutex, mAddress, address); }

// Command

TQCmdMessageBody::TQCmdMessageBody(const std::string& action) : TQMessageBody(COMMAND), mAction(action) {
    init();
}

// The empty command has an empty action and default params.
TQCmdMessageBody::TQCmdMessageBody() : TQCmdMessageBody(std::string()) {}

TQCmdMessageBody::~TQCmdMessageBody() = default;

void TQCmdMessageBody::init() { mPrivate.reset(new TQCmdMessageBodyPrivate(this)); }

void TQCmdMessageBody::dummy() const {}

std::string TQCmdMessageBody::action() const { return lockedGet(mMutex, mAction); }
// The params are copied out whole under the lock.
TQCmdMessageBody::Params TQCmdMessageBody::params() const { return lockedGet(mMutex, mParams); }
void TQCmdMessageBody::setAction(const std::string& action) { lockedSet(mMutex, mAction, action); }
void TQCmdMessageBody::setParams(const Params& params) { lockedSet(mMutex, mParams, params); }

// File

TQFileMessageBody::TQFileMessageBody(TQMessageBodyType type)
    : TQMessageBody(type), mFileLength(0), mDownloadStatus(PENDING) {
    // A body without a local file is PENDING with length 0 until a download or a decode fills it
    // in.
    init();
}

// A body made from a local file is SUCCESS at once. Its display name is the file name of the path,
// and its length is the file's current size, or 0 when nothing readable is there.
TQFileMessageBody::TQFileMessageBody(const std::string& localPath, TQMessageBodyType type)
    : TQMessageBody(type),
      mDisplayName(getFileName(localPath)),
      mLocalPath(localPath),
      mFileLength(localFileLength(localPath)),
      mDownloadStatus(SUCCESS) {
    init();
}

TQFileMessageBody::~TQFileMessageBody() = default;

// Inside a base constructor this init() is the file kind's own. Derived constructors call theirs
// afterwards, replacing this private part.
void TQFileMessageBody::init() { mPrivate.reset(new TQFileMessageBodyPrivate(this)); }

void TQFileMessageBody::dummy() const {}

std::string TQFileMessageBody::displayName() const { return lockedGet(mMutex, mDisplayName); }
std::string TQFileMessageBody::localPath() const { return lockedGet(mMutex, mLocalPath); }
std::string TQFileMessageBody::remotePath() const { return lockedGet(mMutex, mRemotePath); }
std::string TQFileMessageBody::secretKey() const { return lockedGet(mMutex, mSecretKey); }
std::int64_t TQFileMessageBody::fileLength() const { return lockedGet(mMutex, mFileLength); }
TQFileMessageBody::TQDownloadStatus TQFileMessageBody::downloadStatus() const {
    return lockedGet(mMutex, mDownloadStatus);
}

void TQFileMessageBody::setDisplayName(const std::string& displayName) {
    lockedSet(mMutex, mDisplayName, displayName);
}
void TQFileMessageBody::setLocalPath(const std::string& localPath) { lockedSet(mMutex, mLocalPath, localPath); }
void TQFileMessageBody::setRemotePath(const std::string& remotePath) {
    lockedSet(mMutex, mRemotePath, remotePath);
}
void TQFileMessageBody::setSecretKey(const std::string& secretKey) { lockedSet(mMutex, mSecretKey, secretKey); }
// The length is stored as given; setDownloadStatus later overwrites it only when it is 0 or below.
void TQFileMessageBody::setFileLength(std::int64_t fileLength) { lockedSet(mMutex, mFileLength, fileLength); }

// The fallback reads mFileLength and mLocalPath directly because the std::mutex is already held,
// and calling the locked getters here would deadlock.
void TQFileMessageBody::setDownloadStatus(TQDownloadStatus status) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Example: a length of 0 and SUCCESS, with a readable local file of 2048 bytes, store 2048. A
    // length already above 0 is kept, and other statuses never touch it.
    if (status == SUCCESS && mFileLength <= 0) mFileLength = localFileLength(mLocalPath);
    mDownloadStatus = status;
}

// Image

TQImageMessageBody::TQImageMessageBody()
    : TQFileMessageBody(IMAGE), mThumbnailFileLength(0), mThumbnailDownloadStatus(PENDING) {
    // The empty image starts with both the image and the thumbnail PENDING and a thumbnail length
    // of 0. The base constructor's file private part is replaced here.
    init();
}

TQImageMessageBody::TQImageMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath)
    : TQFileMessageBody(localPath, IMAGE),
      mThumbnailDisplayName(getFileName(thumbnailLocalPath)),
      mThumbnailLocalPath(thumbnailLocalPath),
      mThumbnailFileLength(localFileLength(thumbnailLocalPath)),
      mThumbnailDownloadStatus(SUCCESS) {
    // With no thumbnail path but an image path, the image serves as its own thumbnail, and path,
    // name and length all come from the image file. With both paths empty, the thumbnail stays
    // empty with length 0 but still SUCCESS.
    if (mThumbnailLocalPath.empty() && !localPath.empty()) {
        mThumbnailLocalPath = localPath;
        mThumbnailDisplayName = getFileName(localPath);
        mThumbnailFileLength = localFileLength(localPath);
    }
    init();
}

TQImageMessageBody::~TQImageMessageBody() = default;

void TQImageMessageBody::init() { mPrivate.reset(new TQImageMessageBodyPrivate(this)); }

std::string TQImageMessageBody::thumbnailDisplayName() const { return lockedGet(mMutex, mThumbnailDisplayName); }
std::string TQImageMessageBody::thumbnailLocalPath() const { return lockedGet(mMutex, mThumbnailLocalPath); }
std::string TQImageMessageBody::thumbnailRemotePath() const { return lockedGet(mMutex, mThumbnailRemotePath); }
std::string TQImageMessageBody::thumbnailSecretKey() const { return lockedGet(mMutex, mThumbnailSecretKey); }
TQImageMessageBody::Size TQImageMessageBody::thumbnailSize() const { return lockedGet(mMutex, mThumbnailSize); }
std::int64_t TQImageMessageBody::thumbnailFileLength() const { return lockedGet(mMutex, mThumbnailFileLength); }
TQFileMessageBody::TQDownloadStatus TQImageMessageBody::thumbnailDownloadStatus() const {
    return lockedGet(mMutex, mThumbnailDownloadStatus);
}
TQImageMessageBody::Size TQImageMessageBody::size() const { return lockedGet(mMutex, mSize); }

void TQImageMessageBody::setThumbnailDisplayName(const std::string& name) {
    lockedSet(mMutex, mThumbnailDisplayName, name);
}
void TQImageMessageBody::setThumbnailLocalPath(const std::string& path) {
    lockedSet(mMutex, mThumbnailLocalPath, path);
}
void TQImageMessageBody::setThumbnailRemotePath(const std::string& path) {
    lockedSet(mMutex, mThumbnailRemotePath, path);
}
void TQImageMessageBody::setThumbnailSecretKey(const std::string& secretKey) {
    lockedSet(mMutex, mThumbnailSecretKey, secretKey);
}
// Sizes are copied whole, so width and height always change together.
void TQImageMessageBody::setThumbnailSize(const Size& size) { lockedSet(mMutex, mThumbnailSize, size); }
void TQImageMessageBody::setThumbnailFileLength(std::int64_t fileLength) {
    lockedSet(mMutex, mThumbnailFileLength, fileLength);
}

// As in setDownloadStatus, a SUCCESS with no known thumbnail length takes the size of the file at
// the thumbnail's local path, read under the lock already held.
void TQImageMessageBody::setThumbnailDownloadStatus(TQDownloadStatus status) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (status == SUCCESS && mThumbnailFileLength <= 0)
        mThumbnailFileLength = localFileLength(mThumbnailLocalPath);
    mThumbnailDownloadStatus = status;
}

void TQImageMessageBody::setSize(const Size& size) { lockedSet(mMutex, mSize, size); }

// Video

TQVideoMessageBody::TQVideoMessageBody()
    : TQFileMessageBody(VIDEO), mThumbnailDownloadStatus(PENDING), mDuration(0) {
    init();
}

// Only the thumbnail path is taken, with its status set to SUCCESS and the duration to 0. The
// video's own name and length come from the video file through the base.
TQVideoMessageBody::TQVideoMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath)
    : TQFileMessageBody(localPath, VIDEO),
      mThumbnailLocalPath(thumbnailLocalPath),
      mThumbnailDownloadStatus(SUCCESS),
      mDuration(0) {
    init();
}

TQVideoMessageBody::~TQVideoMessageBody() = default;

void TQVideoMessageBody::init() { mPrivate.reset(new TQVideoMessageBodyPrivate(this)); }

std::string TQVideoMessageBody::thumbnailLocalPath() const { return lockedGet(mMutex, mThumbnailLocalPath); }
std::string TQVideoMessageBody::thumbnailRemotePath() const { return lockedGet(mMutex, mThumbnailRemotePath); }
std::string TQVideoMessageBody::thumbnailSecretKey() const { return lockedGet(mMutex, mThumbnailSecretKey); }
TQFileMessageBody::TQDownloadStatus TQVideoMessageBody::thumbnailDownloadStatus() const {
    return lockedGet(mMutex, mThumbnailDownloadStatus);
}
TQVideoMessageBody::Size TQVideoMessageBody::size() const { return lockedGet(mMutex, mSize); }
int TQVideoMessageBody::duration() const { return lockedGet(mMutex, mDuration); }

void TQVideoMessageBody::setThumbnailLocalPath(const std::string& path) {
    lockedSet(mMutex, mThumbnailLocalPath, path);
}
void TQVideoMessageBody::setThumbnailRemotePath(const std::string& path) {
    lockedSet(mMutex, mThumbnailRemotePath, path);
}
void TQVideoMessageBody::setThumbnailSecretKey(const std::string& secretKey) {
    lockedSet(mMutex, mThumbnailSecretKey, secretKey);
}
// Unlike the image's, a video thumbnail status is stored as given, with no length to fill in.
void TQVideoMessageBody::setThumbnailDownloadStatus(TQDownloadStatus status) {
    lockedSet(mMutex, mThumbnailDownloadStatus, status);
}
void TQVideoMessageBody::setSize(const Size& size) { lockedSet(mMutex, mSize, size); }
void TQVideoMessageBody::setDuration(int duration) { lockedSet(mMutex, mDuration, duration); }

// Voice

TQVoiceMessageBody::TQVoiceMessageBody() : TQFileMessageBody(VOICE), mDuration(0) { init(); }

// The duration is stored as given, and the file fields come from localPath as for any file body.
TQVoiceMessageBody::TQVoiceMessageBody(const std::string& localPath, int duration)
    : TQFileMessageBody(localPath, VOICE), mDuration(duration) {
    init();
}

TQVoiceMessageBody::~TQVoiceMessageBody() = default;

void TQVoiceMessageBody::init() { mPrivate.reset(new TQVoiceMessageBodyPrivate(this)); }

int TQVoiceMessageBody::duration() const { return lockedGet(mMutex, mDuration); }
void TQVoiceMessageBody::setDuration(int duration) { lockedSet(mMutex, mDuration, duration); }

}  // namespace quorlin
