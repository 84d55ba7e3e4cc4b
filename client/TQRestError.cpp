/*
 * Pulls the error text out of a REST answer's JSON body, and gives an empty string for anything
 * else.
 */
#include "client/TQRestError.h"

#include <rapidjson/document.h>

#include "foundation/TQConstants.h"
#include "foundation/TQJson.h"

namespace quorlin {

std::string restErrorText(const std::string& body) {
    rapidjson::Document document;
    if (!parseJson(body, document) || !document.IsObject()) return std::string();
    const auto member = document.FindMember(KEY_ERROR.c_str());
    if (member == document.MemberEnd() || !member->value.IsString()) return std::string();
    // Copied with its stored length, so a text holding a zero byte is not cut short there.
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace quorlin
