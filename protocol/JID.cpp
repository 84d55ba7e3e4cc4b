#include "protocol/JID.h"

namespace quorlin::protocol {

JID::JID(const std::string& name) {
    if (!name.empty()) mPb.set_name(name);
}

JID::JID(const std::string& name, const std::string& appKey, const std::string& domain,
         const std::string& clientResource) {
    if (!name.empty()) mPb.set_name(name);
    if (!appKey.empty()) mPb.set_app_key(appKey);
    if (!domain.empty()) mPb.set_domain(domain);
    if (!clientResource.empty()) mPb.set_client_resource(clientResource);
}

JID::JID(const pb::JID& jid) : mPb(jid) {}

std::string JID::toBareString() const {
    std::string text = mPb.app_key();
    if (!mPb.app_key().empty() && !mPb.name().empty()) text += '_';
    text += mPb.name();
    if (!mPb.domain().empty()) {
        text += '@';
        text += mPb.domain();
    }
    return text;
}

std::string JID::toFullString() const {
    std::string text = toBareString();
    if (!text.empty() && !mPb.client_resource().empty()) text += '/';
    text += mPb.client_resource();
    return text;
}

} // namespace quorlin::protocol
