/*
 * Both checks compare the row's plain columns first and parse the stored post only when those
 * agree. They share one reader for the post, which turns malformed JSON or JSON of another shape
 * into an empty result, so bad data ends in a negative answer and not in an exception. The first
 * check tells the caller which half disagreed, the columns or the post; the second answers only
 * yes or no.
 */
#include "ulvoxen_app/groups/group_source_row.h"

#include <QString>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

// An array or a bare number parses but has no map and is refused here, so callers dereference
// map() of a returned value without testing it.
std::optional<Value> postOf(const std::optional<std::string>& groupData) {
    if (!groupData) return std::nullopt;
    try {
        Value parsed = parseJson(*groupData);
        if (parsed.map() == nullptr) return std::nullopt;
        return parsed;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

bool textIs(const ValueMap& post, const char* key, std::string_view expected) {
    const std::string* text = post.get(key).text();
    return text != nullptr && *text == expected;
}

}  // namespace

GroupSourceRowCheck checkGroupSourceRow(const GroupSourceRow& row, std::string_view reference,
                                        std::string_view author, const GroupAttachment& attachment) {
    // An unset optional compares unequal to a plain value, so missing columns fail here without
    // tests of their own.
    if (row.sent != 1 || row.fromDeviceId != author || row.messageType != "file" || !row.filePath ||
        row.filePath->empty() || row.fileSize != attachment.fileSize() || row.fileHash != attachment.fileHash() ||
        !row.groupData) {
        return GroupSourceRowCheck::bindingChanged;
    }
    const std::optional<Value> parsed = postOf(row.groupData);
    if (!parsed) return GroupSourceRowCheck::descriptorChanged;
    const ValueMap& post = *parsed->map();
    const ValueMap* stored = post.get("attachment").map();
    if (!textIs(post, "id", reference) || !textIs(post, "author", author) || stored == nullptr) {
        return GroupSourceRowCheck::descriptorChanged;
    }
    try {
        // Descriptors are compared by their one written form.
        const std::string storedText = toJsonText(Value(GroupAttachment::fromJson(*stored).toJson()));
        if (storedText != toJsonText(Value(attachment.toJson()))) return GroupSourceRowCheck::descriptorChanged;
    } catch (const FormatError&) {
        return GroupSourceRowCheck::descriptorChanged;
    }
    return GroupSourceRowCheck::bound;
}

bool isPostedGesture(const GroupSourceRow& row, std::string_view author, const std::string& text, bool ptt) {
    if (row.sent != 1 || row.fromDeviceId != author || row.messageType != "file" || !row.filePath) return false;
    const std::optional<Value> parsed = postOf(row.groupData);
    if (!parsed) return false;
    const ValueMap& post = *parsed->map();
    const ValueMap* attachment = post.get("attachment").map();
    // The gesture's text is trimmed before comparing: " hi " matches a stored "hi".
    if (attachment == nullptr || !textIs(post, "text", QString::fromStdString(text).trimmed().toStdString())) {
        return false;
    }
    const Value* flag = attachment->find("ptt");
    // For an ordinary file the key must be absent; even a stored false is refused.
    return ptt ? (flag != nullptr && flag->isTrue()) : flag == nullptr;
}

}  // namespace ulvox
