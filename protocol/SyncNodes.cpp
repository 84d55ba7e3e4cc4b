/*
 * Implements the sync command nodes: range-checked reads of a status's redirections, each node's
 * dump, and the constructors that decode server replies or build client requests. Replies decode
 * into their own wire message first and only then wrap its status in a view Status, so the view
 * points into the node's own storage. Each toString opens an object, writes only the fields
 * present and returns the text the BaseNode writer built.
 */
#include "protocol/SyncNodes.h"

namespace quorlin::protocol {

namespace {

const char* const kCompressTypeNames[] = {"COMPRESS_NONE", "COMPRESS_ZLIB"};

// A failed parse leaves what was read before the fault; callers are not told.
template <class Message>
void parseLeniently(Message& message, const std::string& bytes) {
    (void)message.ParseFromString(bytes);
}

} // namespace

// ---- Status ----

Status::RedirectInfo Status::redirectInfo(int i) const {
    // Both ends are checked, so an index of -1 or redirectInfoSize() gives ("", -1) instead of
    // reaching into the repeated field.
    if (i < 0 || i >= mPb->redirect_info_size()) return RedirectInfo(std::string(), -1);
    const pb::RedirectInfo& entry = mPb->redirect_info(i);
    // A port present on the wire is returned even when it is 0; only an absent port maps to -1.
    return RedirectInfo(entry.host(), entry.has_port() ? static_cast<int>(entry.port()) : -1);
}

std::string Status::toString() {
    beginObject();
    if (mPb->has_error_code()) writeInt64Entry("error_code", mPb->error_code());
    if (mPb->has_reason()) writeStringEntry("reason", mPb->reason());
    // An empty list writes no key at all, rather than an empty array.
    if (mPb->redirect_info_size() > 0) {
        writeKey("redirect_info");
        beginArray();
        for (const pb::RedirectInfo& entry : mPb->redirect_info()) {
            beginObject();
            if (entry.has_host()) writeStringEntry("host", entry.host());
            if (entry.has_port()) writeInt64Entry("port", entry.port());
            endObject();
        }
        endArray();
    }
    endObject();
    return BaseNode::toString();
}

// ---- Notice ----

Notice::Notice(const std::string& bytes) { parseLeniently(mPb, bytes); }

std::string Notice::toString() {
    beginObject();
    if (mPb.has_queue()) writeStringEntry("queue", JID::fullText(mPb.queue()));
    endObject();
    return BaseNode::toString();
}

// ---- SyncDL ----

SyncDL::SyncDL(const std::string& bytes) {
    parseLeniently(mPb, bytes);
    // The view is made after parsing, so it points at the status this node now holds; without one
    // the optional stays empty and status() returns null.
    if (mPb.has_status()) mStatus.emplace(&mPb.status(), Status::ViewTag{});
}

// The item is copied into the reply's list, so the reply does not depend on meta afterwards.
SyncDL::SyncDL(const Meta& meta) { *mPb.add_metas() = *meta.pb(); }

std::string SyncDL::toString() {
    beginObject();
    if (mStatus) writeDumpEntry("status", mStatus->toString());
    if (mPb.has_meta_id()) writeUInt64Entry("meta_id", mPb.meta_id());
    if (mPb.has_server_id()) writeUInt64Entry("server_id", mPb.server_id());
    if (mPb.metas_size() > 0) {
        writeKey("metas");
        beginArray();
        // Each item is wrapped in a temporary Meta only to reuse its dump.
        for (const pb::Meta& item : mPb.metas()) writeDump(Meta(item).toString());
        endArray();
    }
    if (mPb.has_next_key()) writeUInt64Entry("next_key", mPb.next_key());
    if (mPb.has_queue()) writeStringEntry("queue", JID::fullText(mPb.queue()));
    // is_last prints as the text true or false, unlike the numeric flags of the other nodes.
    if (mPb.has_is_last()) writeStringEntry("is_last", mPb.is_last() ? "true" : "false");
    if (mPb.has_timestamp()) writeUInt64Entry("timestamp", mPb.timestamp());
    endObject();
    return BaseNode::toString();
}

// ---- SyncUL ----

SyncUL::SyncUL(const Meta& meta) { *mPb.mutable_meta() = *meta.pb(); }

SyncUL::SyncUL(const JID& queue, uint64_t key) {
    *mPb.mutable_queue() = *queue.pb();
    // For key 0 the key is not set, so (queue, 0) encodes only the queue and the dump shows no
    // key.
    if (key != 0) mPb.set_key(key);
}

std::string SyncUL::toString() {
    beginObject();
    if (mPb.has_meta()) writeDumpEntry("meta", Meta(mPb.meta()).toString());
    if (mPb.has_key()) writeUInt64Entry("key", mPb.key());
    if (mPb.has_queue()) writeStringEntry("queue", JID::fullText(mPb.queue()));
    endObject();
    return BaseNode::toString();
}

// ---- UnreadUL ----

std::string UnreadUL::toString() {
    beginObject();
    endObject();
    return BaseNode::toString();
}

// ---- UnreadDL ----

UnreadDL::UnreadDL(const std::string& bytes) {
    parseLeniently(mPb, bytes);
    if (mPb.has_status()) mStatus.emplace(&mPb.status(), Status::ViewTag{});
}

std::string UnreadDL::toString() {
    beginObject();
    if (mStatus) writeDumpEntry("status", mStatus->toString());
    // Each unread entry prints its count n and its queue text, each only when present.
    if (mPb.unread_size() > 0) {
        writeKey("unread");
        beginArray();
        for (const pb::MetaQueue& entry : mPb.unread()) {
            beginObject();
            if (entry.has_n()) writeInt64Entry("n", entry.n());
            if (entry.has_queue()) writeStringEntry("queue", JID::fullText(entry.queue()));
            endObject();
        }
        endArray();
    }
    if (mPb.has_timestamp()) writeUInt64Entry("timestamp", mPb.timestamp());
    endObject();
    return BaseNode::toString();
}

// ---- Provision ----

Provision::Provision(const std::string& bytes) {
    parseLeniently(mPb, bytes);
    if (mPb.has_status()) mStatus.emplace(&mPb.status(), Status::ViewTag{});
}

void Provision::setOsType(int osType) {
    if (pb::Provision_OsType_IsValid(osType)) mPb.set_os_type(static_cast<pb::Provision_OsType>(osType));
}

void Provision::setNetworkType(int networkType) {
    if (pb::Provision_NetworkType_IsValid(networkType))
        mPb.set_network_type(static_cast<pb::Provision_NetworkType>(networkType));
}

void Provision::setCompressType(int compressType) {
    if (!pb::Provision_CompressType_IsValid(compressType)) return;
    // A valid value replaces the whole repeated list, so after setCompressType(1) the list is
    // exactly [1] whatever it held; an invalid value keeps the old list.
    mPb.clear_compress_type();
    mPb.add_compress_type(static_cast<pb::Provision_CompressType>(compressType));
}

void Provision::setEncryptType(int encryptType) {
    if (!pb::Provision_EncryptType_IsValid(encryptType)) return;
    mPb.clear_encrypt_type();
    mPb.add_encrypt_type(static_cast<pb::Provision_EncryptType>(encryptType));
}

std::string Provision::toString() {
    beginObject();
    if (mPb.has_os_type()) writeInt64Entry("os_type", mPb.os_type());
    if (mPb.has_version()) writeStringEntry("version", mPb.version());
    if (mPb.has_network_type()) writeInt64Entry("network_type", mPb.network_type());
    if (mPb.has_app_sign()) writeStringEntry("app_sign", mPb.app_sign());
    if (mPb.compress_type_size() > 0) {
        writeKey("compress_type");
        beginArray();
        // Compression values print by name from kCompressTypeNames; encryption values below print
        // as plain numbers.
        for (int value : mPb.compress_type()) writeLabel(value, kCompressTypeNames);
        endArray();
    }
    if (mPb.encrypt_type_size() > 0) {
        writeKey("encrypt_type");
        beginArray();
        for (int value : mPb.encrypt_type()) writeInt64(value);
        endArray();
    }
    // The key's content is never printed; its presence decides only whether the masked placeholder
    // appears.
    if (mPb.has_encrypt_key()) writeStringEntry("encrypt_key", kMaskedSecret);
    // Here the status comes last, after the request fields, unlike in SyncDL and UnreadDL.
    if (mStatus) writeDumpEntry("status", mStatus->toString());
    endObject();
    return BaseNode::toString();
}

} // namespace quorlin::protocol
