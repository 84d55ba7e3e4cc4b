#ifndef QUORLIN_SOCIAL_TQLISTINGFAILURE_H
#define QUORLIN_SOCIAL_TQLISTINGFAILURE_H

#include "TQError.h"
#include "client/http/TQRestCall.h"

namespace quorlin {

// What a failed read of the user's own lists (contacts, blacklist, the
// groups the user is in) gives the caller: USER_NOT_FOUND for 404,
// USER_AUTHENTICATION_FAILED for 401 (after the call's one new token),
// USER_NOT_LOGIN once the login ended, SERVER_NOT_REACHABLE without a host
// or a reachable one, else SERVER_UNKNOWN_ERROR.
void setListingFailure(const TQRestCall::Reply& reply, TQError& error);

}  // namespace quorlin

#endif
