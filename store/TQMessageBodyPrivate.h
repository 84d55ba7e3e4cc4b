#ifndef QUORLIN_STORE_TQMESSAGEBODYPRIVATE_H
#define QUORLIN_STORE_TQMESSAGEBODYPRIVATE_H

#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "TQMessageBody.h"
#include "foundation/TQJson.h"

namespace quorlin {

// The stored JSON form of one body. Every body owns exactly one codec, of
// the class matching its own most derived class.
class TQMessageBodyPrivate {
public:
    explicit TQMessageBodyPrivate(TQMessageBody* body);
    TQMessageBodyPrivate(const TQMessageBodyPrivate&) = delete;
    TQMessageBodyPrivate& operator=(const TQMessageBodyPrivate&) = delete;

    // Writes the body's keys, "type" first, into the object the caller has
    // opened; the keys of the local file and download state only with
    // withLocalFields. Reads one consistent state of the body.
    virtual void encode(TQJsonWriter& writer, bool withLocalFields) const = 0;
    // Sets the members whose keys are present with the right JSON type;
    // everything else keeps its value.
    virtual void decode(const rapidjson::Value& object) = 0;
    // The same from the text of one body object; nothing changes when it
    // does not parse.
    void decode(const std::string& json);
    virtual ~TQMessageBodyPrivate();

    static TQMessageBodyPrivate& of(const TQMessageBody& body);
    // A body of the type with its default members, as the stored form is
    // read into.
    static std::shared_ptr<TQMessageBody> makeBody(TQMessageBody::TQMessageBodyType type);

protected:
    TQMessageBody* mBody;  // the owner
};

class TQTextMessageBodyPrivate : public TQMessageBodyPrivate {
public:
    using TQMessageBodyPrivate::TQMessageBodyPrivate;
    using TQMessageBodyPrivate::decode;
    void encode(TQJsonWriter& writer, bool withLocalFields) const override;
    void decode(const rapidjson::Value& object) override;
};

class TQLocationMessageBodyPrivate : public TQMessageBodyPrivate {
public:
    using TQMessageBodyPrivate::TQMessageBodyPrivate;
    using TQMessageBodyPrivate::decode;
    void encode(TQJsonWriter& writer, bool withLocalFields) const override;
    void decode(const rapidjson::Value& object) override;
};

class TQCmdMessageBodyPrivate : public TQMessageBodyPrivate {
public:
    using TQMessageBodyPrivate::TQMessageBodyPrivate;
    using TQMessageBodyPrivate::decode;
    void encode(TQJsonWriter& writer, bool withLocalFields) const override;
    void decode(const rapidjson::Value& object) override;
};

class TQFileMessageBodyPrivate : public TQMessageBodyPrivate {
public:
    using TQMessageBodyPrivate::TQMessageBodyPrivate;
    using TQMessageBodyPrivate::decode;
    void encode(TQJsonWriter& writer, bool withLocalFields) const override;
    void decode(const rapidjson::Value& object) override;
};

class TQImageMessageBodyPrivate : public TQMessageBodyPrivate {
public:
    using TQMessageBodyPrivate::TQMessageBodyPrivate;
    using TQMessageBodyPrivate::decode;
    void encode(TQJsonWriter& writer, bool withLocalFields) const override;
    void decode(const rapidjson::Value& object) override;
};

class TQVideoMessageBodyPrivate : public TQMessageBodyPrivate {
public:
    using TQMessageBodyPrivate::TQMessageBodyPrivate;
    using TQMessageBodyPrivate::decode;
    void encode(TQJsonWriter& writer, bool withLocalFields) const override;
    void decode(const rapidjson::Value& object) override;
};

class TQVoiceMessageBodyPrivate : public TQMessageBodyPrivate {
public:
    using TQMessageBodyPrivate::TQMessageBodyPrivate;
    using TQMessageBodyPrivate::decode;
    void encode(TQJsonWriter& writer, bool withLocalFields) const override;
    void decode(const rapidjson::Value& object) override;
};

}  // namespace quorlin

#endif
