/*
 * Checks, reads and stores a group that is described by a manifest text its owner signed, together
 * with local state kept beside it. A received text enters through verifyManifest, which hands it
 * to the constructor after the last check; the constructor parses it once into a shared Parsed
 * that the getters read. restore uses the same constructor without checking the signature again,
 * so it relies on being given a record of a group that was verified before. takeManifest puts a
 * checked manifest into an existing group and leaves its local state alone.
 */
#include "ulvox_protocol/groups/private_group.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

// Made by the constructor and handed on by pointer in takeManifest, so it must not change
// afterwards. The two vectors have to stay the same length, because hasRosterEntry uses the index
// of one in the other.
struct PrivateGroup::Parsed {
    ValueMap content;
    std::vector<PeerProfile> members;
    // Each member's commitment, in the order of `members`: a pure function
    // of the manifest, asked for on every group media and roster check, so
    // made once with the parse instead of hashing a JSON text per question.
    std::vector<std::string> commitments;
};

namespace {

// A static object, so that content can return a reference even when there is no parse.
const ValueMap& emptyMap() {
    static const ValueMap empty;
    return empty;
}

// Members as profiles; an entry that is no profile map is left out, which
// only a manifest that never passed the check can hold.
std::vector<PeerProfile> readMembers(const ValueMap& content) {
    std::vector<PeerProfile> members;
    const auto* list = content.get("members").list();
    if (list == nullptr) return members;
    for (const auto& item : *list) {
        const auto* map = item.map();
        if (map == nullptr) continue;
        try {
            members.push_back(PeerProfile::fromJson(*map));
        } catch (const Error&) {
        }
    }
    return members;
}

// A missing identity and a missing key both read as null. The reference otherwise points into the
// profile and lasts no longer than it does.
const Value& identityValue(const PeerProfile& profile, std::string_view key) {
    if (!profile.identity) return Value::null();
    const Value* value = profile.identity->find(key);
    return value == nullptr ? Value::null() : *value;
}

// The form memberCommitment writes: 32 bytes make 43 base64url digits and one "=". The size test
// comes first, so back is not called on an empty text.
bool isCommitmentText(const std::string& text) {
    if (text.size() != 44 || text.back() != '=') return false;
    return std::all_of(text.begin(), text.end() - 1, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool hasKey32(const PeerProfile& profile, std::string_view key) {
    const auto* text = identityValue(profile, key).text();
    if (text == nullptr) return false;
    const auto bytes = tryBase64Decode(*text);
    return bytes && bytes->size() == 32;
}

// Being noreturn, this and refuseStored let the code after a null test use the pointer without an
// else branch.
[[noreturn]] void refuse(const char* message) { throw FormatError(message); }

[[noreturn]] void refuseStored() { throw FormatError("Invalid stored group"); }

std::vector<std::string> readTexts(const Value& value) {
    const auto* list = value.list();
    if (list == nullptr) refuseStored();
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const auto& item : *list) {
        if (!item.isText()) refuseStored();
        texts.push_back(*item.text());
    }
    return texts;
}

// Repeats are dropped rather than refused, and the first occurrence keeps its place: [a, b, a]
// becomes [a, b].
std::vector<std::string> readTextSet(const Value& value) {
    std::vector<std::string> texts;
    for (auto& text : readTexts(value)) {
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
    }
    return texts;
}

// Only the outer form is checked, text keys that lead to maps. What the inner maps hold is left to
// whoever reads them.
ValueMap readMapOfMaps(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) refuseStored();
    for (const auto& [key, inner] : *map) {
        if (!key.isText() || !inner.isMap()) refuseStored();
    }
    return *map;
}

Value textList(const std::vector<std::string>& texts) {
    ValueList list;
    list.reserve(texts.size());
    for (const auto& text : texts) list.emplace_back(text);
    return Value(std::move(list));
}

}  // namespace

// A text that cannot be parsed does not throw here: the content stays empty and the getters give
// their defaults. No signature is checked either. Each constructed group gets an incarnation
// object of its own.
PrivateGroup::PrivateGroup(std::string manifest, std::string signature)
    : m_manifest(std::move(manifest)),
      m_signature(std::move(signature)),
      m_incarnation(std::make_shared<const GroupIncarnation>()) {
    auto parsed = std::make_shared<Parsed>();
    try {
        Value value = parseJson(m_manifest);
        if (auto* map = value.map()) parsed->content = std::move(*map);
    } catch (const Error&) {
    }
    parsed->members = readMembers(parsed->content);
    const auto* groupId = parsed->content.get("id").text();
    parsed->commitments.reserve(parsed->members.size());
    for (const PeerProfile& profile : parsed->members) {
        // Computed even when the id is missing, so that each member still has an entry at its own
        // index.
        parsed->commitments.push_back(memberCommitment(groupId == nullptr ? std::string_view() : *groupId, profile));
    }
    m_parsed = std::move(parsed);
}

// The text, the signature and the parse belong together and are replaced together. The
// incarnation, the messages, the joined members and the other local fields stay as they are.
// Nothing is checked here, so the argument must come from verifyManifest.
void PrivateGroup::takeManifest(const PrivateGroup& checked) {
    m_manifest = checked.m_manifest;
    m_signature = checked.m_signature;
    m_parsed = checked.m_parsed;
}

const ValueMap& PrivateGroup::content() const { return m_parsed ? m_parsed->content : emptyMap(); }

std::string PrivateGroup::id() const {
    const auto* text = content().get("id").text();
    return text == nullptr ? std::string() : *text;
}

std::string PrivateGroup::name() const {
    const auto* text = content().get("name").text();
    return text == nullptr ? std::string() : *text;
}

std::string PrivateGroup::owner() const {
    const auto* text = content().get("owner").text();
    return text == nullptr ? std::string() : *text;
}

std::int64_t PrivateGroup::epoch() const {
    const auto* number = content().get("epoch").integer();
    // verifyManifest demands at least 1, so 0 cannot be the epoch of a verified manifest.
    return number == nullptr ? 0 : *number;
}

const std::vector<PeerProfile>& PrivateGroup::members() const {
    static const std::vector<PeerProfile> none;
    return m_parsed ? m_parsed->members : none;
}

std::optional<std::vector<std::string>> PrivateGroup::rosterCommitments() const {
    const auto* list = content().get("roster").list();
    // No roster and an empty roster are different answers: includesOnly refuses the first
    // outright. A manifest that passed verifyManifest has either no roster or one with entries.
    if (list == nullptr) return std::nullopt;
    std::vector<std::string> roster;
    for (const auto& item : *list) {
        if (const auto* text = item.text()) roster.push_back(*text);
    }
    return roster;
}

std::vector<std::string> PrivateGroup::retiredCommitments() const {
    std::vector<std::string> retired;
    if (const auto* list = content().get("retired").list()) {
        for (const auto& item : *list) {
            if (const auto* text = item.text()) retired.push_back(*text);
        }
    }
    return retired;
}

std::optional<GroupGathering> PrivateGroup::gathering() const {
    const Value* event = content().find("event");
    // None can mean two things, a manifest without an event or an event that GroupGathering cannot
    // read. Code that has to tell them apart must look at the content itself.
    if (event == nullptr) return std::nullopt;
    return GroupGathering::parse(*event);
}

std::optional<std::string> PrivateGroup::fixedRouteCommitment() const {
    const auto* text = content().get("fixedRoute").text();
    if (text == nullptr) return std::nullopt;
    return *text;
}

// The pointer leads into the current parse. It must not be kept across takeManifest, which may
// release that parse.
const PeerProfile* PrivateGroup::member(std::string_view memberId) const {
    for (const auto& profile : members()) {
        if (profile.id == memberId) return &profile;
    }
    return nullptr;
}

bool PrivateGroup::hasRosterEntry(std::string_view memberId) const {
    if (!m_parsed) return false;
    const std::vector<PeerProfile>& profiles = m_parsed->members;
    std::size_t index = 0;
    while (index < profiles.size() && profiles[index].id != memberId) ++index;
    const auto* roster = content().get("roster").list();
    // The index test guards the access to commitments below: a member id that is not in the list
    // ends here. A manifest without a roster has no entries, so the answer is false for each
    // member.
    if (index == profiles.size() || roster == nullptr) return false;
    const std::string& commitment = m_parsed->commitments[index];
    return std::any_of(roster->begin(), roster->end(), [&commitment](const Value& item) {
        const auto* text = item.text();
        return text != nullptr && *text == commitment;
    });
}

// Asks whether the given profiles account for the whole roster, leaving retired entries aside.
// With roster A, B, C and C retired, the profiles A, B and D pass, since extra profiles do no
// harm, while A alone fails because of B.
bool PrivateGroup::includesOnly(std::span<const PeerProfile> profiles) const {
    const auto roster = rosterCommitments();
    if (!roster) return false;
    const auto retired = retiredCommitments();
    const std::string group = id();
    std::set<std::string> allowed;
    for (const auto& profile : profiles) allowed.insert(memberCommitment(group, profile));
    for (const auto& entry : *roster) {
        if (std::find(retired.begin(), retired.end(), entry) != retired.end()) continue;
        if (!allowed.contains(entry)) return false;
    }
    return true;
}

// Hashes the JSON list of label, group id, profile id and both public keys. The group id gives one
// profile a different commitment in each group, and a changed key gives a new commitment. Changing
// the order or form of the list would break the match with rosters that are already signed.
std::string PrivateGroup::memberCommitment(std::string_view groupId, const PeerProfile& profile) {
    const Value input(ValueList{Value(kCommitmentLabel), Value(groupId), Value(profile.id),
                                identityValue(profile, "signing"), identityValue(profile, "recipient")});
    return base64UrlEncode(crypto::sha256(asBytes(toJsonText(input))), true);
}

// Compares just what enters a commitment besides the group, so profiles that are equal here have
// the same commitment in a given group. Differences in other fields do not count.
bool PrivateGroup::sameKeys(const PeerProfile& a, const PeerProfile& b) {
    return a.id == b.id && identityValue(a, "signing") == identityValue(b, "signing") &&
           identityValue(a, "recipient") == identityValue(b, "recipient");
}

PrivateGroup PrivateGroup::verifyManifest(std::string manifest, std::string signature) {
    // 1. Size, before anything reads the text.
    if (manifest.size() > kMaxManifestBytes) refuse("Group too large");

    // 2. Shape. A signed text naming a key twice could read differently on
    // two devices, so it is no manifest.
    ValueMap content;
    // Failures of the parser and the refusal inside the block end in the same message, so a caller
    // sees one error for a text that is not a manifest.
    try {
        Value value = parseSignedJson(manifest);
        auto* map = value.map();
        if (map == nullptr) refuse("Invalid group manifest");
        content = std::move(*map);
    } catch (const Error&) {
        refuse("Invalid group manifest");
    }
    // These pointers lead into content, which must stay unchanged until the last check has used
    // them.
    const auto* groupId = content.get("id").text();
    const auto* name = content.get("name").text();
    const auto* owner = content.get("owner").text();
    const auto* epoch = content.get("epoch").integer();
    const auto* memberList = content.get("members").list();
    // Length counts UTF-16 units, not bytes. The characters ":" and "|" are refused anywhere in
    // the id.
    if (groupId == nullptr || groupId->empty() || utf16Length(*groupId) > kMaxIdLength ||
        groupId->find_first_of(":|") != std::string::npos) {
        refuse("Invalid group manifest");
    }
    if (name == nullptr || isBlankText(*name) || utf16Length(*name) > kMaxNameLength) {
        refuse("Invalid group manifest");
    }
    if (epoch == nullptr || *epoch < 1 || owner == nullptr) refuse("Invalid group manifest");
    if (memberList == nullptr || memberList->empty() || memberList->size() > kMaxMembers) {
        refuse("Invalid group manifest");
    }
    std::vector<PeerProfile> members;
    std::set<std::string> memberIds;
    for (const auto& item : *memberList) {
        const auto* map = item.map();
        if (map == nullptr) refuse("Invalid group manifest");
        try {
            members.push_back(PeerProfile::fromJson(*map));
        } catch (const Error&) {
            refuse("Invalid group manifest");
        }
        // Ids must be unique because member returns the first match and the owner is looked up by
        // id; with two entries of one id, the keys used would depend on their order.
        if (!memberIds.insert(members.back().id).second) refuse("Invalid group manifest");
    }
    // The search for the owner's profile in the last step relies on this: it dereferences the
    // result without testing for the end.
    if (!memberIds.contains(*owner)) refuse("Invalid group manifest");

    // 3. Keys of every member.
    for (const auto& profile : members) {
        // From here on each member has an identity with two 32-byte keys, so the commitments below
        // contain real keys instead of null, and the signature check can dereference the owner's
        // identity.
        if (profile.id.find('|') != std::string::npos || !profile.identity || !hasKey32(profile, "recipient") ||
            !hasKey32(profile, "signing")) {
            refuse("Invalid member keys");
        }
    }
    std::set<std::string> memberCommitments;
    std::string ownerCommitment;
    for (const auto& profile : members) {
        std::string commitment = memberCommitment(*groupId, profile);
        // The owner's commitment is copied before the next line moves the text into the set; the
        // organizer check needs it later.
        if (profile.id == *owner) ownerCommitment = commitment;
        memberCommitments.insert(std::move(commitment));
    }

    // 4. Roster.
    std::optional<std::set<std::string>> roster;
    // A manifest may lack a roster, but then it can name no retired entry and no version 1
    // gathering. A present roster must contain the current members and may list further
    // commitments.
    if (const Value* rosterValue = content.find("roster")) {
        const auto* list = rosterValue->list();
        if (list == nullptr || list->empty() || list->size() > kMaxRoster) refuse("Invalid group roster commitments");
        roster.emplace();
        for (const auto& item : *list) {
            const auto* text = item.text();
            if (text == nullptr || !isCommitmentText(*text) || !roster->insert(*text).second) {
                refuse("Invalid group roster commitments");
            }
        }
        for (const auto& commitment : memberCommitments) {
            if (!roster->contains(commitment)) refuse("Invalid group roster commitments");
        }
    }

    // 5. Retired entries.
    std::set<std::string> retired;
    if (const Value* retiredValue = content.find("retired")) {
        const auto* list = retiredValue->list();
        if (list == nullptr) refuse("Invalid retired group members");
        for (const auto& item : *list) {
            const auto* text = item.text();
            // A retired entry must stand in the roster, must not be a current member and must not
            // be repeated. With roster A, B, C and members A, B, the list [C] passes, while [A]
            // and [C, C] are refused. An empty list passes even without a roster.
            if (text == nullptr || !roster || !roster->contains(*text) || memberCommitments.contains(*text) ||
                !retired.insert(*text).second) {
                refuse("Invalid retired group members");
            }
        }
    }

    // 6. Fixed route commitment.
    if (const Value* fixedRoute = content.find("fixedRoute")) {
        // The mere presence of an "event" key rules out a fixed route, whatever its value. The
        // epoch must be at least 2, so a group's first manifest cannot carry one.
        if (content.contains("event") || *epoch < 2 || !InventoryIds::isValid(*groupId) ||
            !GatheringEpoch::validCommitment(*fixedRoute)) {
            refuse("Invalid fixed group route commitment");
        }
    }

    // 7. Gathering organizers, for the one gathering version this reads.
    const Value& event = content.get("event");
    // A missing event or one of another version skips this step without an error, so passing
    // verifyManifest does not prove that gathering returns a value.
    if (const auto* eventMap = event.map(); eventMap != nullptr && eventMap->get("version") == Value(1)) {
        const auto gathering = GroupGathering::parse(event);
        if (!gathering || !roster) refuse("Invalid gathering organizers");
        // The owner has to be among the organizers, and each organizer has to be a current member;
        // a commitment that stands only in the roster is not enough.
        if (!gathering->organizers().contains(ownerCommitment)) refuse("Invalid gathering organizers");
        for (const auto& organizer : gathering->organizers()) {
            if (!memberCommitments.contains(organizer)) refuse("Invalid gathering organizers");
        }
        // While the gathering is open the roster may hold no entry that is neither a current
        // member nor retired. With roster A, B, C and members A, B, C must be retired; when it is
        // not open, C may stay unexplained.
        if (gathering->open()) {
            for (const auto& entry : *roster) {
                if (!memberCommitments.contains(entry) && !retired.contains(entry)) {
                    refuse("Invalid gathering organizers");
                }
            }
        }
    }

    // 8. The owner's signature over the text itself.
    const auto ownerProfile = std::find_if(members.begin(), members.end(),
                                           [owner](const PeerProfile& profile) { return profile.id == *owner; });
    // Verification runs over the received text, not over a rewritten form, so spacing and key
    // order count. The key comes from the manifest itself: this proves that the owner it names
    // signed it, while whether that is the expected owner is for the caller to compare.
    if (!MeshIdentity::verify(manifest, signature, *ownerProfile->identity)) refuse("Invalid group signature");

    return PrivateGroup(std::move(manifest), std::move(signature));
}

// Without messages the record lacks a key that restore demands, so that form cannot be restored
// until the caller adds the list.
ValueMap PrivateGroup::toJson(bool withMessages) const {
    ValueMap out;
    out.append("manifest", m_manifest);
    out.append("signature", m_signature);
    out.append("accepted", accepted);
    out.append("declined", declined);
    out.append("nextSequence", nextSequence);
    // The two settings are written only when they differ from what restore assumes for a missing
    // key: not muted, and mention alerts on.
    if (notificationSettings.muted) out.append("localNotificationsMuted", true);
    if (!notificationSettings.mentionAlerts) out.append("localMentionAlerts", false);
    out.append("replayWindows", Value(replayWindows));
    out.append("invitationNames", textList(invitationNames));
    if (invitationExpires) out.append("invitationExpires", *invitationExpires);
    ValueList invitedList;
    for (const auto& profile : invited) invitedList.emplace_back(profile.toJson());
    out.append("invited", Value(std::move(invitedList)));
    out.append("joined", textList(joined));
    if (!reactionMembers.empty()) out.append("reactionMembers", textList(reactionMembers));
    if (!pollMembers.empty()) out.append("pollMembers", textList(pollMembers));
    if (announcementRevision != 0) out.append("gatheringAnnouncementRevision", announcementRevision);
    if (currentAnnouncement) out.append("gatheringAnnouncement", Value(*currentAnnouncement));
    if (gatheringRouteKey) out.append("gatheringRouteKey", *gatheringRouteKey);
    if (fixedRouteKey) out.append("fixedRouteKey", *fixedRouteKey);
    if (!gatheringRecovery.empty()) out.append("gatheringRecovery", Value(gatheringRecovery));
    if (withMessages) {
        ValueList list;
        list.reserve(messages.size());
        for (const auto& entry : messages) list.emplace_back(*entry);
        out.append("messages", Value(std::move(list)));
    }
    return out;
}

// Manifest, signature, joined and messages must be present; other keys may be missing and then
// leave the field as the constructor made it. A value of the wrong type mostly throws "Invalid
// stored group", whereas the flags fall back to their defaults.
PrivateGroup PrivateGroup::restore(const ValueMap& stored) {
    const auto* manifest = stored.get("manifest").text();
    const auto* signature = stored.get("signature").text();
    if (manifest == nullptr || signature == nullptr) refuseStored();
    PrivateGroup group(*manifest, *signature);
    // Anything other than true, including a missing key, reads as false, so a damaged flag does
    // not make the group unreadable.
    group.accepted = stored.get("accepted").isTrue();
    group.declined = stored.get("declined").isTrue();
    if (const Value* sequence = stored.find("nextSequence")) {
        if (!sequence->isInteger()) refuseStored();
        group.nextSequence = *sequence->integer();
    }
    group.notificationSettings.muted = stored.get("localNotificationsMuted").isTrue();
    // Compared with false instead of tested for true, so a missing key leaves mention alerts on.
    group.notificationSettings.mentionAlerts = stored.get("localMentionAlerts") != Value(false);
    if (const Value* windows = stored.find("replayWindows")) group.replayWindows = readMapOfMaps(*windows);
    if (const Value* recovery = stored.find("gatheringRecovery")) group.gatheringRecovery = readMapOfMaps(*recovery);
    if (const Value* names = stored.find("invitationNames")) group.invitationNames = readTexts(*names);
    if (const Value* expires = stored.find("invitationExpires")) {
        if (!expires->isInteger()) refuseStored();
        group.invitationExpires = *expires->integer();
    }
    if (const Value* invited = stored.find("invited")) {
        const auto* list = invited->list();
        if (list == nullptr) refuseStored();
        for (const auto& item : *list) {
            const auto* map = item.map();
            if (map == nullptr) refuseStored();
            // Unlike a bad member in the constructor, which is skipped, a bad invited profile
            // stops the restore with the error of fromJson.
            group.invited.push_back(PeerProfile::fromJson(*map));
        }
    }
    const Value* joined = stored.find("joined");
    if (joined == nullptr) refuseStored();
    // Read as a set, so a member stored twice counts once; invitationNames above keeps its
    // repeats.
    group.joined = readTextSet(*joined);
    if (const Value* members = stored.find("reactionMembers")) group.reactionMembers = readTextSet(*members);
    if (const Value* members = stored.find("pollMembers")) group.pollMembers = readTextSet(*members);
    if (const Value* revision = stored.find("gatheringAnnouncementRevision")) {
        if (!revision->isInteger()) refuseStored();
        group.announcementRevision = *revision->integer();
    }
    if (const Value* announcement = stored.find("gatheringAnnouncement")) {
        if (!announcement->isMap()) refuseStored();
        group.currentAnnouncement = *announcement->map();
    }
    if (const Value* key = stored.find("gatheringRouteKey")) {
        if (!key->isText()) refuseStored();
        group.gatheringRouteKey = *key->text();
    }
    if (const Value* key = stored.find("fixedRouteKey")) {
        if (!key->isText()) refuseStored();
        group.fixedRouteKey = *key->text();
    }
    const Value* messages = stored.find("messages");
    if (messages == nullptr || !messages->isList()) refuseStored();
    for (const auto& item : *messages->list()) {
        const auto* map = item.map();
        if (map == nullptr) refuseStored();
        // Each message gets a constant map of its own behind a shared pointer, so passing it on
        // does not copy the content. To change a message, replace the pointer with one to a new
        // map.
        group.messages.push_back(std::make_shared<const ValueMap>(*map));
    }
    return group;
}

}  // namespace ulvox
