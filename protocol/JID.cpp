/*
 * Builds an address's wire message part by part and renders it as text, either bare or with its
 * resource; the static forms read a wire message in place, and the member forms apply them to the
 * owned copy.
 */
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

std::string JID::bareText(const pb::JID& jid) {
    std::string text;
    // Room for the full text too, so fullText appends without growing.
    text.reserve(jid.app_key().size() + jid.name().size() + jid.domain().size() + jid.client_resource().size() + 3);
    text += jid.app_key();
    // Key "k", name "n" and domain "d" give "k_n@d"; with no key the text is "n@d", and with no
    // name it is "k@d".
    if (!jid.app_key().empty() && !jid.name().empty()) text += '_';
    text += jid.name();
    if (!jid.domain().empty()) {
        text += '@';
        text += jid.domain();
    }
    return text;
}

std::string JID::fullText(const pb::JID& jid) {
    std::string text = bareText(jid);
    // A resource with an empty bare text stands alone: resource "r" by itself gives "r", not "/r".
    if (!text.empty() && !jid.client_resource().empty()) text += '/';
    text += jid.client_resource();
    return text;
}

std::string JID::toBareString() const { return bareText(mPb); }

std::string JID::toFullString() const { return fullText(mPb); }

} // namespace quorlin::protocol
