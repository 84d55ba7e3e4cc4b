/*
 * Turns a failed REST reply of the user's list reads into the TQError the caller sees, choosing
 * the code by the reply's status alone.
 */
#include "social/TQListingFailure.h"

#include "client/http/TQHttpRequest.h"

namespace quorlin {

void setListingFailure(const TQRestCall::Reply& reply, TQError& error) {
    switch (reply.status) {
        case 404:
            error.setErrorCode(TQError::USER_NOT_FOUND, "");
            break;
        case 401:
            error.setErrorCode(TQError::USER_AUTHENTICATION_FAILED, "");
            break;
        case TQHttpRequest::ABORTED:
            error.setErrorCode(TQError::USER_NOT_LOGIN, "");
            break;
        case TQHttpRequest::INVALID_URL:  // no REST host
        case TQHttpRequest::CONNECT_FAILED:
        case TQHttpRequest::UNREACHABLE:
        case TQHttpRequest::TRY_AGAIN:
            // Only the unreachable and unknown cases pass on the reply's error text; the others
            // set an empty one.
            error.setErrorCode(TQError::SERVER_NOT_REACHABLE, reply.error);
            break;
        default:
            error.setErrorCode(TQError::SERVER_UNKNOWN_ERROR, reply.error);
            break;
    }
}

}  // namespace quorlin
