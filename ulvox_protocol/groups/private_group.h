// PrivateGroup: one private group as this device knows it: the manifest its
// owner wrote and signed, kept as that exact text, and the device's own
// state about the group (acceptance, own post sequence, notification
// choices, replay windows, invitation details, route keys, gathering
// announcement and recovery, message entries). The manifest check is the
// one gate every manifest passes before a record of it is kept, and member
// commitments bind a person's identifier and keys to one group.
//
// The manifest is parsed once when the record is made; every accessor reads
// that parse, which gives the same answers as decoding the text each time
// because the text never changes. Records are shared as
// std::shared_ptr<const PrivateGroup>; an edit copies the record, which
// copies its lists but shares the message entries and keeps the incarnation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class GroupGathering;

struct GroupNotificationSettings {
    bool mentionAlerts = true;
    bool muted = false;
    bool operator==(const GroupNotificationSettings&) const = default;
};

// Two records holding the same token are the same incarnation of a group.
struct GroupIncarnation {};

// One message entry as a group keeps it in "messages"; shared between
// records until an edit replaces it with a copy.
using GroupEntryMap = std::shared_ptr<const ValueMap>;

class PrivateGroup {
public:
    static constexpr std::size_t kMaxManifestBytes = 8192;
    static constexpr std::size_t kMaxMembers = 16;
    static constexpr std::size_t kMaxRoster = 16;
    static constexpr std::size_t kMaxIdLength = 64;
    static constexpr std::size_t kMaxNameLength = 80;
    static constexpr std::int64_t kMaxSequence = (std::int64_t{1} << 53) - 1;
    static constexpr std::string_view kCommitmentLabel = "ulvox/group/roster/v1";

    // A record with every local field at its default and a new incarnation.
    // The manifest is not checked here (verifyManifest does); text that does
    // not parse gives a record whose accessors answer empty.
    PrivateGroup(std::string manifest, std::string signature);

    // The manifest check: FormatError naming the first rule broken ("Group
    // too large", "Invalid group manifest", "Invalid member keys", "Invalid
    // group roster commitments", "Invalid retired group members", "Invalid
    // fixed group route commitment", "Invalid gathering organizers",
    // "Invalid group signature"); on success a fresh record of the manifest.
    static PrivateGroup verifyManifest(std::string manifest, std::string signature);

    // Base64url with padding (44 characters) of SHA-256 over the compact JSON
    // text of [label, group, member id, "signing", "recipient"]; a missing
    // identity or key is null there.
    static std::string memberCommitment(std::string_view groupId, const PeerProfile& profile);
    // Same identifier and the same "signing" and "recipient" values; a
    // missing key equals only a missing key.
    static bool sameKeys(const PeerProfile& a, const PeerProfile& b);

    // Reads the stored form. FormatError "Invalid stored group" for a value
    // of the wrong type or a missing "manifest", "signature", "joined" or
    // "messages". The manifest is not checked.
    static PrivateGroup restore(const ValueMap& stored);
    // The stored form, keys in their fixed order; without "messages" when
    // asked, as the engine stores entries as records of their own.
    ValueMap toJson(bool withMessages = true) const;

    // Takes the manifest of the next epoch (already checked) and its
    // signature; the local state and the incarnation stay.
    void takeManifest(const PrivateGroup& checked);

    const std::string& manifest() const { return m_manifest; }
    const std::string& signature() const { return m_signature; }

    std::string id() const;
    std::string name() const;
    std::string owner() const;
    std::int64_t epoch() const;
    const std::vector<PeerProfile>& members() const;
    const ValueMap& content() const;
    std::optional<std::vector<std::string>> rosterCommitments() const;
    std::vector<std::string> retiredCommitments() const;
    std::optional<GroupGathering> gathering() const;
    std::optional<std::string> fixedRouteCommitment() const;
    const PeerProfile* member(std::string_view memberId) const;
    // False without a roster; otherwise whether every live (not retired)
    // roster commitment is the commitment of one of the profiles.
    bool includesOnly(std::span<const PeerProfile> profiles) const;
    // The member's roster commitment when the roster holds it.
    bool hasRosterEntry(std::string_view memberId) const;

    const std::shared_ptr<const GroupIncarnation>& incarnation() const { return m_incarnation; }

    // An invitation this device received and has neither accepted nor
    // declined; the device's own groups are accepted from the start.
    bool pendingInvitation() const { return !accepted && !declined; }

    // Local state, in declaration order.
    std::vector<PeerProfile> invited;
    std::vector<std::string> invitationNames;
    // When a pending invitation lapses, in milliseconds; none on records
    // stored before invitations lapsed, which the engine then dates.
    std::optional<std::int64_t> invitationExpires;
    bool accepted = false;
    bool declined = false;
    std::int64_t nextSequence = 0;
    GroupNotificationSettings notificationSettings;
    ValueMap replayWindows;
    std::vector<std::string> joined;
    std::vector<std::string> reactionMembers;
    std::vector<std::string> pollMembers;
    std::int64_t announcementRevision = 0;
    std::optional<ValueMap> currentAnnouncement;
    std::optional<std::string> gatheringRouteKey;
    std::optional<std::string> fixedRouteKey;
    ValueMap gatheringRecovery;
    std::vector<GroupEntryMap> messages;

private:
    struct Parsed;

    std::string m_manifest;
    std::string m_signature;
    std::shared_ptr<const Parsed> m_parsed;
    std::shared_ptr<const GroupIncarnation> m_incarnation;
};

}  // namespace ulvox
