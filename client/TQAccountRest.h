#ifndef QUORLIN_CLIENT_TQACCOUNTREST_H
#define QUORLIN_CLIENT_TQACCOUNTREST_H

#include <memory>
#include <string>

#include "TQError.h"

namespace quorlin {

class TQConfigManager;

// Account creation: a REST call that needs no login and no connection.

// POST <rest>/users: NO_ERROR, INVALID_USER_NAME, USER_ALREADY_EXIST,
// USER_ILLEGAL_ARGUMENT, USER_REG_FAILED, SERVER_NOT_REACHABLE or
// SERVER_SERVING_DISABLED. The name is lower-cased and trimmed first.
std::shared_ptr<TQError> createAccount(TQConfigManager& config, const std::string& user, const std::string& password);
// The code of a refused account request, from the answer's "error" text:
// USER_ILLEGAL_ARGUMENT for "illegal_argument", USER_ALREADY_EXIST for
// "duplicate_unique_property_exists", else USER_REG_FAILED (an answer that
// is no JSON included).
int accountRefusalCode(const std::string& body);

}  // namespace quorlin

#endif
