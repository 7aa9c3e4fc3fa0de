/*
 * Checks the parts that name a stored group attachment and turns them, with the file's path, into
 * a JSON write intent and back. The GroupAttachmentBinding constructor is the one gate for those
 * parts, so restore sends a stored record through it again, then rebuilds the id and compares it
 * with the key the record was stored under. A step that fails throws FormatError and no
 * GroupAttachmentWrite comes out.
 */
#include "ulvox_protocol/groups/group_attachment_binding.h"

#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

bool validPart(std::string_view text, std::size_t maxBytes) {
    return !text.empty() && text.size() <= maxBytes && text.find('|') == std::string_view::npos;
}

// UTF-8 is checked before the length is taken in UTF-16 units. A character outside the basic plane
// is two units though four bytes, so 128 units hold 64 of them.
bool validMember(std::string_view text) {
    return !text.empty() && isValidUtf8(text) && utf16Length(text) <= GroupAttachmentBinding::kMaxMemberUnits &&
           text.find('|') == std::string_view::npos;
}

}  // namespace

GroupAttachmentBinding::GroupAttachmentBinding(GroupAttachment attachment, std::string author, std::string group,
                                               std::string recipient, std::string reference)
    : m_attachment(std::move(attachment)),
      m_author(std::move(author)),
      m_group(std::move(group)),
      m_recipient(std::move(recipient)),
      m_reference(std::move(reference)) {
    // The group may hold no colon because id() joins the parts with colons: group "a" and
    // reference "b:c" give "group:a:b:c", which splits in one way only. An empty group passes here
    // and fails in the next check.
    if (!isValidUtf8(m_group) || utf16Length(m_group) > kMaxGroupUnits || m_group.find(':') != std::string::npos) {
        throw FormatError(kInvalidGroup);
    }
    if (!validPart(m_group, kMaxReferenceBytes) || !validPart(m_reference, kMaxReferenceBytes)) {
        throw FormatError(kInvalidBinding);
    }
    if (!validMember(m_author) || !validMember(m_recipient)) throw FormatError(kInvalidMember);
}

std::string GroupAttachmentBinding::writeIntentData(std::string_view path) const {
    const ValueMap data{{"version", 1},
                        {"group", m_group},
                        {"reference", m_reference},
                        {"author", m_author},
                        {"recipient", m_recipient},
                        {"attachment", Value(m_attachment.toJson())},
                        {"path", std::string(path)}};
    return toJsonText(Value(data));
}

GroupAttachmentWrite GroupAttachmentWrite::restore(std::string_view id, std::string text) {
    Value parsed;
    try {
        parsed = parseJson(text);
    } catch (const FormatError&) {
        throw FormatError(kUnavailable);
    }
    const ValueMap* map = parsed.map();
    if (!map) throw FormatError(kUnavailable);
    const Value& version = map->get("version");
    const std::string* group = map->get("group").text();
    const std::string* reference = map->get("reference").text();
    const std::string* author = map->get("author").text();
    const std::string* recipient = map->get("recipient").text();
    const ValueMap* attachment = map->get("attachment").map();
    const std::string* path = map->get("path").text();
    // A NUL in the path is refused because C file calls would end the path there.
    if (!version.integer() || *version.integer() != 1 || !group || !reference || !author || !recipient ||
        !attachment || !path || path->empty() || path->find('\0') != std::string::npos) {
        throw FormatError(kUnavailable);
    }
    GroupAttachmentBinding binding(GroupAttachment::fromJson(*attachment), *author, *group, *recipient, *reference);
    if (binding.id() != id) throw FormatError(kUnbound);
    std::string stored = *path;
    return GroupAttachmentWrite(std::move(binding), std::move(stored), std::move(text));
}

}  // namespace ulvox
