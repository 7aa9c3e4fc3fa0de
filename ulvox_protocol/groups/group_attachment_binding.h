// GroupAttachmentBinding: the identity of one group attachment this device
// keeps on disk: the group, the post carrying it, the post's author, the
// device that stores it and the descriptor. Its id ("group:" + group + ":" +
// reference) is the post row's uniqueId and the key of every record that
// belongs to the attachment, in any table.
//
// GroupAttachmentWrite: one durable write intent, the path of an
// attachment's file recorded before the file is written, so that a file a
// crash left behind is found and discarded at the next start. Incoming
// attachments keep their intents in "group_attachment_writes", outgoing ones
// in "group_attachment_source_writes"; both use the one record form here.
#pragma once

#include <string>
#include <string_view>

#include "ulvox_protocol/groups/group_attachment.h"

namespace ulvox {

class GroupAttachmentBinding {
public:
    static constexpr std::size_t kMaxGroupUnits = 64;
    static constexpr std::size_t kMaxReferenceBytes = 256;
    static constexpr std::size_t kMaxMemberUnits = 128;
    static constexpr const char* kInvalidGroup = "Invalid group attachment group";
    static constexpr const char* kInvalidBinding = "Invalid group attachment binding";
    static constexpr const char* kInvalidMember = "Invalid group attachment member";

    // FormatError kInvalidGroup, kInvalidBinding or kInvalidMember, checked
    // in that order: the group (UTF-16 units, no ":"), the group and the
    // reference (UTF-8 bytes, no "|"), the author and the recipient.
    GroupAttachmentBinding(GroupAttachment attachment, std::string author, std::string group, std::string recipient,
                           std::string reference);

    const GroupAttachment& attachment() const { return m_attachment; }
    const std::string& author() const { return m_author; }
    const std::string& group() const { return m_group; }
    const std::string& recipient() const { return m_recipient; }
    const std::string& reference() const { return m_reference; }

    std::string conversation() const { return "group:" + m_group; }
    std::string id() const { return conversation() + ":" + m_reference; }
    // Picked or recorded on this device: author and recipient are the same.
    bool outgoing() const { return m_author == m_recipient; }

    // The write-intent record's data: "version" 1, "group", "reference",
    // "author", "recipient", "attachment", "path", in that order.
    std::string writeIntentData(std::string_view path) const;

private:
    GroupAttachment m_attachment;
    std::string m_author;
    std::string m_group;
    std::string m_recipient;
    std::string m_reference;
};

class GroupAttachmentWrite {
public:
    static constexpr const char* kIncomingNamespace = "group_attachment_writes";
    static constexpr const char* kOutgoingNamespace = "group_attachment_source_writes";
    static constexpr const char* kUnavailable = "Unavailable group write intent";
    static constexpr const char* kUnbound = "Unbound group write intent";

    // Reads one stored intent. FormatError kUnavailable for a record of
    // another shape, the descriptor's and the binding's own errors, and
    // kUnbound when the record's binding has another id than the one it is
    // stored under.
    static GroupAttachmentWrite restore(std::string_view id, std::string text);

    const GroupAttachmentBinding& binding() const { return m_binding; }
    const std::string& path() const { return m_path; }
    // The record's JSON exactly as stored: a delete matches it, so a record
    // replaced meanwhile is never deleted in its place.
    const std::string& data() const { return m_data; }

private:
    GroupAttachmentWrite(GroupAttachmentBinding binding, std::string path, std::string data)
        : m_binding(std::move(binding)), m_path(std::move(path)), m_data(std::move(data)) {}

    GroupAttachmentBinding m_binding;
    std::string m_path;
    std::string m_data;
};

}  // namespace ulvox
