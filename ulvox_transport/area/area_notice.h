// Area notices: public announcements that stay on the notice boards nearby
// for one, three or seven days. A notice always travels with reach 7 and can
// be withdrawn by its author: when a device publishes a notice it signs at
// once a second frame, the withdrawal, which names the notice and the digest
// of the notice's signed body, and keeps it unsent until the author withdraws.
//
// The readers here (`tryParse`) give none for anything malformed and never
// throw; they check every field again, also of bodies this device wrote. The
// signature, the version and the author's keys are the router's and the
// journal's to check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

enum class NoticeLifetime : std::uint8_t { oneDay, threeDays, sevenDays };

std::int64_t noticeLifetimeDays(NoticeLifetime lifetime);
std::chrono::microseconds noticeLifetimeDuration(NoticeLifetime lifetime);
std::int64_t noticeLifetimeMs(NoticeLifetime lifetime);
std::optional<NoticeLifetime> noticeLifetimeFromDays(std::int64_t days);

enum class NoticeCategory : std::uint8_t { help, lostAndFound, information, event };

std::int64_t noticeCategoryCode(NoticeCategory category);

struct AreaNoticeContent {
    static constexpr std::size_t kMaximumTextUnits = 512;
    static constexpr std::size_t kMaximumWireBytes = 512;

    std::string title;
    std::string text;
    NoticeLifetime lifetime = NoticeLifetime::oneDay;
    std::optional<std::int64_t> categoryCode;
    bool urgent = false;

    // The content of a wire list, or none.
    static std::optional<AreaNoticeContent> tryParse(const Value& value);
    // Trims title and text and reads the list they make, so that an editor
    // learns in one call whether the notice may be sent.
    static std::optional<AreaNoticeContent> compose(std::optional<NoticeCategory> category, NoticeLifetime lifetime,
                                                    std::string_view text, std::string_view title, bool urgent);
    Value toWire() const;
    // None also for a positive code this version does not know.
    std::optional<NoticeCategory> category() const;

    bool operator==(const AreaNoticeContent&) const = default;
};

struct AreaNoticeWithdrawal {
    static constexpr const char* kInvalidDigest = "Invalid notice digest";

    std::string digest;

    static std::optional<AreaNoticeWithdrawal> tryParse(const Value& value);
    // ArgumentError "Invalid notice digest" unless 64 lower-case hex digits.
    static AreaNoticeWithdrawal forBody(std::string digest);
    Value toWire() const;

    bool operator==(const AreaNoticeWithdrawal&) const = default;
};

// The lower-case hex SHA-256 of the frame's canonical body bytes; FormatError
// when the frame holds none.
std::string areaNoticeDigest(const ValueMap& frame);

// A notice body as read: a notice (content) or a withdrawal (reference and
// withdrawal), never both.
struct AreaNoticeEnvelope {
    std::string id;
    NoticeLifetime lifetime = NoticeLifetime::oneDay;
    std::optional<AreaNoticeContent> content;
    std::optional<std::string> reference;
    std::optional<AreaNoticeWithdrawal> withdrawal;

    static std::optional<AreaNoticeEnvelope> tryParse(const ValueMap& body);
    bool isWithdrawal() const { return withdrawal.has_value(); }
};

// A live notice as a notice board shows it.
struct AreaNotice {
    std::string id;
    PeerProfile author;
    AreaNoticeContent content;
    ProtocolTime receivedAt;
    ProtocolTime deadline;
    // Published here, so this device may withdraw it.
    bool own = false;
};

// A kept notice or withdrawal: the signed frame (local keys included), what
// it reads as, and, on own notices, the withdrawal signed with it.
struct AreaNoticeRecord {
    ValueMap frame;
    AreaNoticeEnvelope envelope;
    PeerProfile author;
    ProtocolTime receivedAt;
    ProtocolTime deadline;
    std::optional<ValueMap> prepared;

    // The stored form: {"type": "frame", "frame", "received", "expires",
    // "prepared" when present}, times in milliseconds since 1970 UTC.
    std::string encode() const;
    // The record must hold content.
    AreaNotice notice() const;
};

std::int64_t areaNoticeEpochMs(ProtocolTime time);
ProtocolTime areaNoticeTimeOfMs(std::int64_t ms);

}  // namespace ulvox
