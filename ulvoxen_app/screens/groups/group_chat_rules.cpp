/*
 * Decides what the group conversation allows and shows, as functions whose answers follow from
 * their arguments alone. The message rules read records by key and treat a missing key or a value
 * of the wrong type as a defined case instead of an error. The layout rules share the constants
 * below, so the compact and roomy answers measure against the same minimum room. The last two
 * functions call each other to turn nested records into QML values.
 */
#include "ulvoxen_app/screens/groups/group_chat_rules.h"

#include <algorithm>
#include <set>
#include <utility>

#include <QByteArray>
#include <QVariantList>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

constexpr double kFollowDistance = 96.0;
constexpr double kAppBarHeight = 56.0;
// Used by both groupChatCompact and groupChatRoomy; changing it moves both thresholds.
constexpr double kMinimumRoom = 200.0;

// Unicode white space counts too: a no-break space alone is blank. Any
// other ASCII byte answers at once, without decoding the text.
bool blankText(const std::string& text) {
    // Stays true while only ASCII white space was seen. The bytes C2 A0, a no-break space, clear
    // it, so the text is decoded and trimmed to nothing: blank. An "a" anywhere returns false at
    // once, even after such bytes. An empty text is blank.
    bool ascii = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            ascii = false;
        } else if (byte != ' ' && (byte < '\t' || byte > '\r')) {
            return false;
        }
    }
    return ascii || QString::fromStdString(text).trimmed().isEmpty();
}

}  // namespace

bool groupSendingAllowed(const GroupSendingInputs& inputs) {
    if (!inputs.groupsReady || !inputs.canCommunicate || inputs.group == nullptr || !inputs.permitted) return false;
    const PrivateGroup& group = *inputs.group;
    if (!group.accepted) return false;
    bool self = false;
    bool other = false;
    // The local id listed twice still gives no other member: {me, me} refuses, {me, bob} allows.
    for (const std::string& id : group.joined) {
        if (id == inputs.localId) {
            self = true;
        } else {
            other = true;
        }
    }
    return self && other;
}

std::vector<GroupEntryMap> shownGroupMessages(const std::vector<GroupEntryMap>& messages,
                                              const std::function<bool(const ValueMap&)>& shows) {
    std::vector<GroupEntryMap> accepted;
    accepted.reserve(messages.size());
    // (sos id, author) of every accepted SOS post.
    std::set<std::pair<std::string, std::string>> sosPosts;
    for (const GroupEntryMap& message : messages) {
        if (!message || (shows && !shows(*message))) continue;
        accepted.push_back(message);
        if (message->get("sos").isTrue()) sosPosts.emplace(groupText(*message, "id"), groupText(*message, "author"));
    }
    if (sosPosts.empty()) return accepted;
    std::vector<GroupEntryMap> shown;
    shown.reserve(accepted.size());
    for (const GroupEntryMap& message : accepted) {
        const Value* update = message->find("sosUpdate");
        if (update != nullptr) {
            const std::optional<AuthorUpdate> parsed = AuthorUpdate::tryParse(*update);
            // The author is part of the key, so nobody can make an update vanish into another
            // member's SOS. With a post (s1, ann), ann's update for s1 is folded away, while bob's
            // update for s1 stays, as does an update that can't be parsed.
            if (parsed && sosPosts.count({parsed->reference, groupText(*message, "author")}) != 0) continue;
        }
        shown.push_back(message);
    }
    return shown;
}

bool groupMessageQuotable(const ValueMap& message, std::int64_t nowMs, const GroupMessageFilters& filters) {
    if (message.contains("attachment")) return false;
    // A record without a content type passes as plain text; one whose type is present but isn't a
    // text is refused.
    if (const Value* type = message.find("contentType"); type != nullptr) {
        if (!type->isText() || *type->text() != "text") return false;
    }
    if (message.get("sos").isTrue() || message.get("safety").isTrue()) return false;
    // The mere presence of one of these keys rules the message out, whatever its value.
    if (message.contains("location") || message.contains("arrival") || message.contains("sosUpdate")) return false;
    const Value& text = message.get("text");
    if (!text.isText() || blankText(*text.text())) return false;
    const Value& expires = message.get("expires");
    // A missing or non-integer expiry refuses the quote. The end is exclusive: with expires 1000,
    // 999 still passes and 1000 does not.
    if (!expires.isInteger() || nowMs >= *expires.integer()) return false;
    if (filters.shows && !filters.shows(message)) return false;
    if (filters.blacklisted && filters.blacklisted(groupText(message, "author"))) return false;
    return true;
}

std::string groupText(const ValueMap& message, const char* key) {
    const Value* value = message.find(key);
    return value != nullptr && value->isText() ? *value->text() : std::string();
}

std::vector<std::string> groupMenuEntries(const GroupMenuInputs& in) {
    std::vector<std::string> entries;
    if (in.includeMembers) entries.emplace_back("members");
    if (in.sendingAllowed) entries.emplace_back("notifications");
    if (in.translationPreferences && in.accepted) entries.emplace_back("translation");
    if (in.mayHost) {
        entries.emplace_back("gatheringCode");
        entries.emplace_back("gatheringAnnouncement");
    }
    if (in.mayWithdraw) entries.emplace_back("withdrawAnnouncement");
    if (in.sendingAllowed && in.canCreatePoll) entries.emplace_back("poll");
    if (in.mediaAvailable) entries.emplace_back("talkie");
    if (in.sendingAllowed && in.canOpenLiveVideo) entries.emplace_back("liveVideo");
    if (in.sendingAllowed && !in.contactsRestricted) entries.emplace_back("meeting");
    entries.emplace_back("leave");
    return entries;
}

bool groupChatCompact(double screenHeight, double keyboardInset, double topInset) {
    // A 560 high screen with a 340 keyboard and a 24 top inset leaves 196, so it is compact.
    // Without a keyboard the answer is false however low the screen is.
    return keyboardInset > 0 && screenHeight - keyboardInset - topInset < kMinimumRoom;
}

// A height of 300 gives 90, raised to 96; 500 gives 150; 800 gives 240, cut to 180.
double groupComposerMaximumHeight(double screenHeight) { return std::clamp(screenHeight * 0.3, 96.0, 180.0); }

bool groupChatRoomy(double screenHeight, double keyboardInset, double verticalInsets) {
    // Not the opposite of compact. At 800 high with a 350 keyboard and 48 of insets, 800 - 350 -
    // 48 - 56 - 180 = 166, so not roomy; yet with a top inset of 24, 426 remain and it isn't
    // compact either.
    return screenHeight - keyboardInset - verticalInsets - kAppBarHeight - groupComposerMaximumHeight(screenHeight) >=
           kMinimumRoom;
}

bool groupNearNewestEnd(std::optional<double> offset) { return !offset || *offset < kFollowDistance; }

QVariant groupValueToVariant(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return {};
        case Value::Kind::Bool:
            return *value.boolean();
        case Value::Kind::Integer:
            // The named type fixes what the variant holds, whatever C++ type the record uses for
            // its integers.
            return QVariant::fromValue<qint64>(*value.integer());
        case Value::Kind::Real:
            return *value.real();
        case Value::Kind::Text:
            return QString::fromStdString(*value.text());
        case Value::Kind::ByteArray: {
            const Bytes& bytes = *value.bytes();
            // This QByteArray constructor copies the bytes, so the result doesn't depend on the
            // record's lifetime.
            return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        }
        case Value::Kind::Tag:
            // A tag becomes an invalid variant, the same as null, so QML can't tell the two apart.
            return {};
        case Value::Kind::List: {
            QVariantList list;
            for (const Value& each : *value.list()) list.push_back(groupValueToVariant(each));
            return list;
        }
        case Value::Kind::Map:
            return groupRecordToVariant(*value.map());
    }
    return {};
}

QVariantMap groupRecordToVariant(const ValueMap& message) {
    // The map sorts by key, so the record's own order is not kept.
    QVariantMap map;
    for (const auto& [key, value] : message) {
        // Record keys are texts; anything else is not a key QML can read.
        if (key.isText()) map.insert(QString::fromStdString(*key.text()), groupValueToVariant(value));
    }
    return map;
}

}  // namespace ulvox
