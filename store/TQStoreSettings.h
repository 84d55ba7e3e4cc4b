#ifndef QUORLIN_STORE_TQSTORESETTINGS_H
#define QUORLIN_STORE_TQSTORESETTINGS_H

namespace quorlin {

// What the database reads of the client's configuration. The configuration
// manager (a layer above) implements it and is handed to the database as
// its configuration manager; the database reads it afresh at every use.
class TQStoreSettings {
public:
    virtual ~TQStoreSettings() = default;

    // True: messages are ordered and compared by the service's time
    // (servertime), false: by the local time (msgtime).
    virtual bool sortMessagesByServerTime() const = 0;
};

}  // namespace quorlin

#endif
