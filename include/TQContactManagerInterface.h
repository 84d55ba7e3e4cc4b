#ifndef QUORLIN_TQCONTACTMANAGERINTERFACE_H
#define QUORLIN_TQCONTACTMANAGERINTERFACE_H

#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQContactListener.h"
#include "TQError.h"

namespace quorlin {

// What the client hands out as its contact manager: the user's contacts and
// blacklist, read from the server or the local store, and changed on the
// server. Every operation reports its outcome in its TQError argument.
//
// The changes (invite, delete, accept, decline, block, unblock) block the
// calling thread until the service confirms them, or give SERVER_TIMEOUT
// (no confirmation in time, or the user logged out meanwhile). Confirmations
// are matched by kind: one confirmation of a kind completes every call of
// that kind waiting at that moment, whoever it names.
class QUORLIN_API TQContactManagerInterface {
public:
    TQContactManagerInterface() = default;
    TQContactManagerInterface(const TQContactManagerInterface&) = default;
    TQContactManagerInterface& operator=(const TQContactManagerInterface&) = default;
    virtual ~TQContactManagerInterface();

    // Listeners are not owned; one registered twice is called once. Their
    // calls come on the library's callback thread, in registration order.
    virtual void registerContactListener(TQContactListener* listener) = 0;
    virtual void removeContactListener(TQContactListener* listener) = 0;

    // The contacts as known: from memory once loaded, else from the store.
    virtual std::vector<std::string> allContacts(TQError& error) = 0;
    // The roster from the server; an unchanged roster (same version) is not
    // transferred again and the known list is returned.
    virtual std::vector<std::string> getContactsFromServer(TQError& error) = 0;
    virtual std::vector<std::string> getContactsFromDB(TQError& error) = 0;

    // Empty name or the user's own name: INVALID_USER_NAME, nothing sent.
    virtual void inviteContact(const std::string& userName, const std::string& reason, TQError& error) = 0;
    // An empty name returns at once with the error untouched (also for the
    // two below).
    virtual void deleteContact(const std::string& userName, TQError& error) = 0;
    virtual void acceptInvitation(const std::string& userName, TQError& error) = 0;
    virtual void declineInvitation(const std::string& userName, TQError& error) = 0;

    virtual std::vector<std::string> blacklist(TQError& error) = 0;
    virtual std::vector<std::string> getBlackListFromServer(TQError& error) = 0;
    virtual std::vector<std::string> getBlackListFromDB(TQError& error) = 0;
    // Blocks every name given (one request, empty names included).
    virtual void saveBlackList(const std::vector<std::string>& userNames, TQError& error) = 0;
    // With bothDirections the other user is kept from the user too.
    virtual void addToBlackList(std::string userName, bool bothDirections, TQError& error) = 0;
    virtual void removeFromBlackList(std::string userName, TQError& error) = 0;
};

}  // namespace quorlin

#endif
