// The destructors of the public interfaces live here so that their type
// information and virtual tables are emitted once, inside the library.
#include "TQChatManagerInterface.h"
#include "TQChatManagerListener.h"
#include "TQChatroomManagerInterface.h"
#include "TQChatroomManagerListener.h"
#include "TQConnectionListener.h"
#include "TQContactListener.h"
#include "TQContactManagerInterface.h"
#include "TQEncryptProviderInterface.h"
#include "TQGroupManagerInterface.h"
#include "TQGroupManagerListener.h"
#include "TQLogCallbackInterface.h"
#include "TQLoginInfo.h"
#include "TQNetworkListener.h"

namespace quorlin {

// Listener and callback types an application derives from, each with a defaulted destructor:
// defining it out of line here does nothing beyond destroying the type's own members.
TQConnectionListener::~TQConnectionListener() = default;
TQNetworkListener::~TQNetworkListener() = default;
TQLoginInfo::~TQLoginInfo() = default;
TQChatManagerListener::~TQChatManagerListener() = default;
TQGroupManagerListener::~TQGroupManagerListener() = default;
TQChatroomManagerListener::~TQChatroomManagerListener() = default;
TQContactListener::~TQContactListener() = default;
TQLogCallbackInterface::~TQLogCallbackInterface() = default;

// The manager and provider interfaces, defaulted the same way; a new public interface type gets
// its destructor definition added to this list so it is emitted here too.
TQChatManagerInterface::~TQChatManagerInterface() = default;
TQContactManagerInterface::~TQContactManagerInterface() = default;
TQGroupManagerInterface::~TQGroupManagerInterface() = default;
TQChatroomManagerInterface::~TQChatroomManagerInterface() = default;
TQEncryptProviderInterface::~TQEncryptProviderInterface() = default;

}  // namespace quorlin
