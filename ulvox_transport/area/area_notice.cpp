/*
 * Parses, composes and serialises area notices and their withdrawals, and converts kept records to
 * stored text or to the form a board shows. AreaNoticeEnvelope::tryParse checks the outer body,
 * then offers its "notice" item to the content parser and, if that gives none, to the withdrawal
 * parser. The two lists differ in length and in their second item, so one value can never be read
 * as both. compose() goes through toWire() and tryParse(), which puts local drafts under the same
 * limits as received notices.
 */
#include "ulvox_transport/area/area_notice.h"

#include <regex>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

namespace {

constexpr std::int64_t kNoticeDayMs = 86'400'000;

bool areaNoticeIsDigest(const std::string& text) {
    // Built once and reused, as compiling a regex is costly. Upper-case hex does not match, which
    // leaves one spelling per digest.
    static const std::regex pattern("^[0-9a-f]{64}$");
    return std::regex_match(text, pattern);
}

bool areaNoticeIsText(const Value& value) { return value.text() != nullptr; }

}  // namespace

std::int64_t noticeLifetimeDays(NoticeLifetime lifetime) {
    switch (lifetime) {
        case NoticeLifetime::oneDay:
            return 1;
        case NoticeLifetime::threeDays:
            return 3;
        case NoticeLifetime::sevenDays:
            return 7;
    }
    // Only a value cast from outside the enumerators gets here, and it counts as the shortest
    // lifetime.
    return 1;
}

std::chrono::microseconds noticeLifetimeDuration(NoticeLifetime lifetime) {
    return std::chrono::hours(24 * noticeLifetimeDays(lifetime));
}

std::int64_t noticeLifetimeMs(NoticeLifetime lifetime) { return noticeLifetimeDays(lifetime) * kNoticeDayMs; }

// Inverse of noticeLifetimeDays; days in between, such as 2, give none and are not rounded.
std::optional<NoticeLifetime> noticeLifetimeFromDays(std::int64_t days) {
    switch (days) {
        case 1:
            return NoticeLifetime::oneDay;
        case 3:
            return NoticeLifetime::threeDays;
        case 7:
            return NoticeLifetime::sevenDays;
        default:
            return std::nullopt;
    }
}

// Shifts the enumerators to start at 1: help is 1 and event is 4. Reordering the enum would change
// the codes on the wire.
std::int64_t noticeCategoryCode(NoticeCategory category) { return static_cast<std::int64_t>(category) + 1; }

std::optional<AreaNoticeContent> AreaNoticeContent::tryParse(const Value& value) {
    const auto* list = value.list();
    if (list == nullptr || list->size() != 7) return std::nullopt;
    const auto& items = *list;
    // The second item tells the kinds apart: 0 is content, 1 is a withdrawal.
    if (items[0] != Value(1) || items[1] != Value(0)) return std::nullopt;
    const auto* title = items[2].text();
    const auto* text = items[3].text();
    const auto* days = items[4].integer();
    const auto* category = items[5].integer();
    const auto* urgent = items[6].boolean();
    // The category may be null, meaning none, but has to be an integer otherwise.
    if (title == nullptr || text == nullptr || days == nullptr || (category == nullptr && !items[5].isNull()) ||
        urgent == nullptr) {
        return std::nullopt;
    }
    const auto lifetime = noticeLifetimeFromDays(*days);
    if (!lifetime) return std::nullopt;
    // Runs before the length and trimming helpers, so they only see well-formed text.
    if (!isValidUtf8(*title) || !isValidUtf8(*text)) return std::nullopt;
    // The limit is shared: a title of 12 units leaves 500 for the text.
    if (utf16Length(*title) + utf16Length(*text) > kMaximumTextUnits) return std::nullopt;
    if (trimWhiteSpace(*title).empty() || trimWhiteSpace(*text).empty()) return std::nullopt;
    // Positive codes above 4 are kept, so toWire() writes them back unchanged even though
    // category() gives none.
    if (category != nullptr && *category <= 0) return std::nullopt;
    try {
        // Separate from the unit limit, as 200 three-byte characters are only 200 units but
        // already 600 bytes. An encoder's FormatError becomes none, so that callers need no
        // handler for it.
        if (CanonicalCbor::encode(value).size() > kMaximumWireBytes) return std::nullopt;
    } catch (const FormatError&) {
        return std::nullopt;
    }
    AreaNoticeContent content;
    content.title = *title;
    content.text = *text;
    content.lifetime = *lifetime;
    if (category != nullptr) content.categoryCode = *category;
    content.urgent = *urgent;
    return content;
}

std::optional<AreaNoticeContent> AreaNoticeContent::compose(std::optional<NoticeCategory> category,
                                                            NoticeLifetime lifetime, std::string_view text,
                                                            std::string_view title, bool urgent) {
    // Checked before trimming, which tryParse() would be too late for.
    if (!isValidUtf8(text) || !isValidUtf8(title)) return std::nullopt;
    AreaNoticeContent draft;
    draft.title = std::string(trimWhiteSpace(title));
    draft.text = std::string(trimWhiteSpace(text));
    draft.lifetime = lifetime;
    if (category) draft.categoryCode = noticeCategoryCode(*category);
    draft.urgent = urgent;
    // A title or text of nothing but white space is empty after trimming and is refused here.
    return tryParse(draft.toWire());
}

Value AreaNoticeContent::toWire() const {
    // The order has to match the indexes in tryParse(); a missing category still takes its place
    // as null, keeping seven items.
    return Value(Value::List{Value(1), Value(0), Value(title), Value(text), Value(noticeLifetimeDays(lifetime)),
                             categoryCode ? Value(*categoryCode) : Value(), Value(urgent)});
}

std::optional<NoticeCategory> AreaNoticeContent::category() const {
    // The range is tested before the cast, so an unknown code never becomes an enumerator that
    // does not exist.
    if (!categoryCode || *categoryCode < 1 || *categoryCode > 4) return std::nullopt;
    return static_cast<NoticeCategory>(*categoryCode - 1);
}

std::optional<AreaNoticeWithdrawal> AreaNoticeWithdrawal::tryParse(const Value& value) {
    const auto* list = value.list();
    if (list == nullptr || list->size() != 3) return std::nullopt;
    if ((*list)[0] != Value(1) || (*list)[1] != Value(1)) return std::nullopt;
    const auto* digest = (*list)[2].text();
    if (digest == nullptr || !areaNoticeIsDigest(*digest)) return std::nullopt;
    return AreaNoticeWithdrawal{*digest};
}

AreaNoticeWithdrawal AreaNoticeWithdrawal::forBody(std::string digest) {
    // Throws where tryParse() gives none, because here the digest comes from the calling code and
    // not from a received list.
    if (!areaNoticeIsDigest(digest)) throw ArgumentError(kInvalidDigest);
    return AreaNoticeWithdrawal{std::move(digest)};
}

Value AreaNoticeWithdrawal::toWire() const { return Value(Value::List{Value(1), Value(1), Value(digest)}); }

std::string areaNoticeDigest(const ValueMap& frame) {
    const auto* canonical = frame.get("_canonicalBody").text();
    if (canonical == nullptr) throw FormatError("Notice frame without canonical body");
    // Hashes the decoded bytes, not their base64 text; a withdrawal's digest has to be made the
    // same way to match.
    return hexEncode(crypto::sha256(base64Decode(*canonical)));
}

std::optional<AreaNoticeEnvelope> AreaNoticeEnvelope::tryParse(const ValueMap& body) {
    const auto* id = body.get("id").text();
    if (body.get("kind") != Value("notice") || id == nullptr || !InventoryIds::isValid(*id)) return std::nullopt;
    const auto* lifetimeMs = body.get("lifetimeMs").integer();
    if (body.get("reach") != Value(7) || lifetimeMs == nullptr) return std::nullopt;
    const auto* profile = body.get("profile").map();
    if (profile == nullptr || profile->size() != 3 || !areaNoticeIsText(profile->get("id")) ||
        !areaNoticeIsText(profile->get("name"))) {
        return std::nullopt;
    }
    const auto* identity = profile->get("identity").map();
    if (identity == nullptr || identity->size() != 2 || !areaNoticeIsText(identity->get("signing")) ||
        !areaNoticeIsText(identity->get("recipient"))) {
        return std::nullopt;
    }
    // Without this the division would round 90,000,000 ms down to one day and accept it.
    // 259,200,000 ms divides evenly into 3; zero passes here but is refused as a lifetime of 0
    // days.
    if (*lifetimeMs % kNoticeDayMs != 0) return std::nullopt;
    const auto lifetime = noticeLifetimeFromDays(*lifetimeMs / kNoticeDayMs);
    if (!lifetime) return std::nullopt;

    AreaNoticeEnvelope envelope;
    envelope.id = *id;
    envelope.lifetime = *lifetime;
    const auto& notice = body.get("notice");
    const auto& update = body.get("update");
    if (auto content = AreaNoticeContent::tryParse(notice)) {
        // The lifetime is stated twice, in days inside the content and in milliseconds outside,
        // and both must agree. A notice with content may not carry an update.
        if (content->lifetime != *lifetime || !update.isNull()) return std::nullopt;
        envelope.content = std::move(content);
        return envelope;
    }
    auto withdrawal = AreaNoticeWithdrawal::tryParse(notice);
    if (!withdrawal) return std::nullopt;
    const auto* reference = update.map();
    if (reference == nullptr || reference->size() != 1) return std::nullopt;
    const auto* ref = reference->get("ref").text();
    // A withdrawal has its own id and must name a different one. Whether its digest fits the named
    // notice is not checked here.
    if (ref == nullptr || !InventoryIds::isValid(*ref) || *ref == *id) return std::nullopt;
    envelope.reference = *ref;
    envelope.withdrawal = std::move(withdrawal);
    return envelope;
}

std::int64_t areaNoticeEpochMs(ProtocolTime time) {
    // Drops any fraction of a millisecond, so a time read back from storage can differ slightly
    // from the one in memory.
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

ProtocolTime areaNoticeTimeOfMs(std::int64_t ms) { return ProtocolTime{} + std::chrono::milliseconds(ms); }

std::string AreaNoticeRecord::encode() const {
    ValueMap stored;
    stored.append("type", "frame");
    stored.append("frame", frame);
    stored.append("received", areaNoticeEpochMs(receivedAt));
    stored.append("expires", areaNoticeEpochMs(deadline));
    // Left out entirely when absent, since its presence is what marks a notice as own in notice().
    if (prepared) stored.append("prepared", *prepared);
    return toJsonText(Value(std::move(stored)));
}

AreaNotice AreaNoticeRecord::notice() const {
    // A record that holds a withdrawal has no content to show, so callers should test the envelope
    // first.
    if (!envelope.content) throw StateError("Notice record holds no content");
    return AreaNotice{envelope.id, author, *envelope.content, receivedAt, deadline, prepared.has_value()};
}

}  // namespace ulvox
