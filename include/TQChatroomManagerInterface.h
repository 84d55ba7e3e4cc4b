#ifndef QUORLIN_TQCHATROOMMANAGERINTERFACE_H
#define QUORLIN_TQCHATROOMMANAGERINTERFACE_H

#include <memory>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQChatroom.h"
#include "TQCursorResult.h"
#include "TQError.h"

namespace quorlin {

class TQChatroomManagerListener;

// What the client hands out as its chat-room manager: the service's rooms,
// their details, joining and leaving, and the room listeners. Operations
// that look a room up return it also when they fail; the outcome is the
// code of the given error (NO_ERROR: done).
class QUORLIN_API TQChatroomManagerInterface {
public:
    TQChatroomManagerInterface() = default;
    TQChatroomManagerInterface(const TQChatroomManagerInterface&) = default;
    TQChatroomManagerInterface& operator=(const TQChatroomManagerInterface&) = default;
    virtual ~TQChatroomManagerInterface();

    // Not owned; added once. Calls run on the library's callback thread.
    virtual void addListener(TQChatroomManagerListener* listener) = 0;
    virtual void removeListener(TQChatroomManagerListener* listener) = 0;
    virtual void clearListeners() = 0;
    // The one object of the room id (made when there is none); nothing is
    // fetched.
    virtual std::shared_ptr<TQChatroom> chatroomWithId(const std::string& chatroomId) = 0;
    // The service's rooms.
    virtual std::vector<std::shared_ptr<TQChatroom>> fetchAllChatrooms(TQError& error) = 0;
    // The room's details (its members when asked).
    virtual std::shared_ptr<TQChatroom> fetchChatroomSpecification(const std::string& chatroomId, TQError& error,
                                                                   bool fetchMembers) = 0;
    // Null when the join failed.
    virtual std::shared_ptr<TQChatroom> joinChatroom(const std::string& chatroomId, TQError& error) = 0;
    virtual std::shared_ptr<TQChatroom> leaveChatroom(const std::string& chatroomId, TQError& error) = 0;
    // One page of the service's rooms, from the cursor (empty: the first
    // page), at most pageSize of them when it is above 0; the result's
    // cursor asks for the next page (empty after the last).
    virtual TQCursorResult fetchChatroomsWithCursor(const std::string& cursor, int pageSize, TQError& error) = 0;
    // Null unless the user is in the room.
    virtual std::shared_ptr<TQChatroom> joinedChatroomById(const std::string& chatroomId) = 0;
};

}  // namespace quorlin

#endif
