#ifndef QUORLIN_TQMESSAGEBODY_H
#define QUORLIN_TQMESSAGEBODY_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QuorlinExport.h"
#include "TQBaseObject.h"

namespace quorlin {

class TQMessageBodyPrivate;

// The content of a message: one of seven kinds. Bodies are shared between
// the application, the send and download tasks and the local store, so every
// field that can change is kept under the body's own lock and every getter
// of such a field returns a copy: a reader sees the old or the new value,
// never a half-written one.
class QUORLIN_API TQMessageBody : public TQBaseObject {
public:
    // Values are stored and compared as they stand.
    enum TQMessageBodyType {
        TEXT = 0,
        IMAGE = 1,
        VIDEO = 2,
        LOCATION = 3,
        VOICE = 4,
        FILE = 5,
        COMMAND = 6
    };

    explicit TQMessageBody(TQMessageBodyType type = TEXT);
    TQMessageBody(const TQMessageBody&) = delete;
    TQMessageBody& operator=(const TQMessageBody&) = delete;
    ~TQMessageBody() override;

    TQMessageBodyType type() const;

protected:
    mutable std::mutex mMutex;
    // The storage codec of the most derived class; made by its constructor.
    std::unique_ptr<TQMessageBodyPrivate> mPrivate;

private:
    friend class TQMessageBodyPrivate;
    // Keeps the base abstract.
    virtual void dummy() const = 0;

    const TQMessageBodyType mType;
};

class QUORLIN_API TQTextMessageBody : public TQMessageBody {
public:
    explicit TQTextMessageBody(const std::string& text = "");
    ~TQTextMessageBody() override;

    // The text never changes once the body is handed out.
    const std::string& text() const;

private:
    friend class TQTextMessageBodyPrivate;
    void dummy() const override;

    std::string mText;
};

class QUORLIN_API TQLocationMessageBody : public TQMessageBody {
public:
    TQLocationMessageBody(const double& latitude, const double& longitude, const std::string& address);
    ~TQLocationMessageBody() override;

    double latitude() const;
    double longitude() const;
    std::string address() const;
    void setLatitude(const double& latitude);
    void setLongitude(const double& longitude);
    void setAddress(const std::string& address);

private:
    friend class TQMessageBodyPrivate;
    friend class TQLocationMessageBodyPrivate;
    // -999.0, -999.0 and no address: what a stored location without usable
    // coordinates reads back as.
    TQLocationMessageBody();
    void init();
    void dummy() const override;

    double mLatitude;
    double mLongitude;
    std::string mAddress;
};

class QUORLIN_API TQCmdMessageBody : public TQMessageBody {
public:
    using Params = std::vector<std::pair<std::string, std::string>>;

    explicit TQCmdMessageBody(const std::string& action);
    ~TQCmdMessageBody() override;

    std::string action() const;
    // Sent with the message only; the local store keeps the action alone.
    Params params() const;
    void setAction(const std::string& action);
    void setParams(const Params& params);

protected:
    TQCmdMessageBody();

private:
    friend class TQMessageBodyPrivate;
    friend class TQCmdMessageBodyPrivate;
    void init();
    void dummy() const override;

    std::string mAction;
    Params mParams;
};

// An attachment: kept in the service's file store (remote path and secret)
// and, once uploaded from or downloaded to this device, in a local file.
class QUORLIN_API TQFileMessageBody : public TQMessageBody {
public:
    enum TQDownloadStatus {
        DOWNLOADING = 0,
        SUCCESS = 1,
        FAILED = 2,
        // Nothing downloaded yet.
        PENDING = 3
    };

    explicit TQFileMessageBody(TQMessageBodyType type = FILE);
    // From a local file: its name (after the last "/" or "\\"), its size (0
    // when it cannot be read) and status SUCCESS.
    TQFileMessageBody(const std::string& localPath, TQMessageBodyType type);
    ~TQFileMessageBody() override;

    std::string displayName() const;
    std::string localPath() const;
    std::string remotePath() const;
    std::string secretKey() const;
    std::int64_t fileLength() const;
    TQDownloadStatus downloadStatus() const;

    void setDisplayName(const std::string& displayName);
    void setLocalPath(const std::string& localPath);
    void setRemotePath(const std::string& remotePath);
    void setSecretKey(const std::string& secretKey);
    void setFileLength(std::int64_t fileLength);
    // SUCCESS on a body whose length is not known yet (0 or less) first
    // takes the length from the local file; a known length stays.
    void setDownloadStatus(TQDownloadStatus status);

private:
    friend class TQFileMessageBodyPrivate;
    friend class TQVoiceMessageBodyPrivate;
    friend class TQImageMessageBodyPrivate;
    friend class TQVideoMessageBodyPrivate;
    void init();
    void dummy() const override;

    std::string mDisplayName;
    std::string mLocalPath;
    std::string mRemotePath;
    std::string mSecretKey;
    std::int64_t mFileLength;
    TQDownloadStatus mDownloadStatus;
};

class QUORLIN_API TQImageMessageBody : public TQFileMessageBody {
public:
    struct Size {
        Size(double width = 0, double height = 0) : width(width), height(height) {}
        double width;
        double height;
    };

    TQImageMessageBody();
    // An empty thumbnail path with an image path makes the image its own
    // thumbnail.
    TQImageMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath);
    ~TQImageMessageBody() override;

    std::string thumbnailDisplayName() const;
    std::string thumbnailLocalPath() const;
    std::string thumbnailRemotePath() const;
    std::string thumbnailSecretKey() const;
    Size thumbnailSize() const;
    std::int64_t thumbnailFileLength() const;
    TQDownloadStatus thumbnailDownloadStatus() const;
    Size size() const;

    void setThumbnailDisplayName(const std::string& name);
    void setThumbnailLocalPath(const std::string& path);
    void setThumbnailRemotePath(const std::string& path);
    void setThumbnailSecretKey(const std::string& secretKey);
    void setThumbnailSize(const Size& size);
    void setThumbnailFileLength(std::int64_t fileLength);
    // The length rule of setDownloadStatus, for the thumbnail.
    void setThumbnailDownloadStatus(TQDownloadStatus status);
    void setSize(const Size& size);

private:
    friend class TQImageMessageBodyPrivate;
    void init();

    std::string mThumbnailDisplayName;
    std::string mThumbnailLocalPath;
    std::string mThumbnailRemotePath;
    std::string mThumbnailSecretKey;
    Size mThumbnailSize;
    std::int64_t mThumbnailFileLength;
    TQDownloadStatus mThumbnailDownloadStatus;
    Size mSize;
};

class QUORLIN_API TQVideoMessageBody : public TQFileMessageBody {
public:
    struct Size {
        Size(double width = 0, double height = 0) : width(width), height(height) {}
        double width;
        double height;
    };

    TQVideoMessageBody();
    // The thumbnail is taken as given, also when empty.
    TQVideoMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath);
    ~TQVideoMessageBody() override;

    std::string thumbnailLocalPath() const;
    std::string thumbnailRemotePath() const;
    std::string thumbnailSecretKey() const;
    TQDownloadStatus thumbnailDownloadStatus() const;
    Size size() const;
    int duration() const;

    void setThumbnailLocalPath(const std::string& path);
    void setThumbnailRemotePath(const std::string& path);
    void setThumbnailSecretKey(const std::string& secretKey);
    // Stores the status only: a video keeps no thumbnail length.
    void setThumbnailDownloadStatus(TQDownloadStatus status);
    void setSize(const Size& size);
    void setDuration(int duration);

private:
    friend class TQVideoMessageBodyPrivate;
    void init();

    std::string mThumbnailLocalPath;
    std::string mThumbnailRemotePath;
    std::string mThumbnailSecretKey;
    TQDownloadStatus mThumbnailDownloadStatus;
    Size mSize;
    int mDuration;
};

class QUORLIN_API TQVoiceMessageBody : public TQFileMessageBody {
public:
    TQVoiceMessageBody();
    TQVoiceMessageBody(const std::string& localPath, int duration);
    ~TQVoiceMessageBody() override;

    int duration() const;
    void setDuration(int duration);

private:
    friend class TQVoiceMessageBodyPrivate;
    void init();

    int mDuration;
};

}  // namespace quorlin

#endif
