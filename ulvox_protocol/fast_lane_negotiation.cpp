/*
 * Converts the negotiation messages between typed values and the maps sent over the session. An
 * offer is read strictly, and any field outside its form rejects the whole message with one error.
 * A reply is strict only once it says it is accepted, while the notes give an empty result when
 * the token is no text and otherwise ignore what they cannot use. Writers leave out optional
 * fields that are not set, and readers take their absence as the default. No state is shared
 * between the messages.
 */
#include "ulvox_protocol/fast_lane_negotiation.h"

#include <algorithm>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

const char* fastLaneRoleName(FastLaneRole role) {
    return role == FastLaneRole::listener ? "listener" : "connector";
}

std::optional<FastLaneRole> fastLaneRoleFromName(std::string_view name) {
    if (name == "listener") return FastLaneRole::listener;
    if (name == "connector") return FastLaneRole::connector;
    return std::nullopt;
}

// Searches with the same names that writing uses, so each medium written is read back as itself.
std::optional<FastLaneMedium> fastLaneMediumFromName(std::string_view name) {
    for (const FastLaneMedium medium : kFastLaneMedia) {
        if (name == fastLaneMediumName(medium)) return medium;
    }
    return std::nullopt;
}

// Map keys are values and may be of other types, hence the check. An empty map passes.
bool hasTextKeys(const ValueMap& map) {
    return std::all_of(map.begin(), map.end(), [](const ValueMap::Entry& entry) { return entry.first.isText(); });
}

// Upper-case digits are refused, so one digest has a single spelling and can be compared as plain
// text.
bool isLowerHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

namespace {

// The result refers into body and must not outlive it; read copies it into the offer.
const ValueMap& negotiationTextKeyedMap(const ValueMap& body, std::string_view key) {
    const ValueMap* map = body.get(key).map();
    if (map == nullptr || !hasTextKeys(*map)) throw FormatError(kInvalidFastLaneOffer);
    return *map;
}

const std::string& negotiationText(const ValueMap& body, std::string_view key) {
    const std::string* text = body.get(key).text();
    if (text == nullptr) throw FormatError(kInvalidFastLaneOffer);
    return *text;
}

// For these two media the sides must know who hosts and who joins, so read requires a role for
// them.
bool negotiationRoleCarried(FastLaneMedium medium) {
    return medium == FastLaneMedium::wifiAware || medium == FastLaneMedium::hotspot;
}

}  // namespace

// The role is written whenever it is set, without a look at the medium, so the caller must set it
// for the media that need one.
ValueMap FastLaneOffer::write() const {
    ValueMap map;
    map.append("token", token);
    map.append("medium", fastLaneMediumName(medium));
    map.append("capabilities", capabilities);
    map.append("discovery", discovery);
    map.append("uniqueId", uniqueId);
    map.append("fileSize", fileSize);
    map.append("fileHash", fileHash);
    map.append("mayPrompt", mayPrompt);
    map.append("mayChangeNetwork", mayChangeNetwork);
    if (networkPromptId) map.append("networkPromptId", *networkPromptId);
    if (role) map.append("role", fastLaneRoleName(*role));
    if (!parameters.empty()) map.append("parameters", parameters);
    return map;
}

// Fills a local offer field by field; a throw part way leaves the caller with nothing half read.
// The capabilities stay a plain map here, checked only for text keys.
FastLaneOffer FastLaneOffer::read(const ValueMap& body) {
    FastLaneOffer offer;
    offer.token = negotiationText(body, "token");
    if (!isToken(offer.token)) throw FormatError(kInvalidFastLaneOffer);
    const auto medium = fastLaneMediumFromName(negotiationText(body, "medium"));
    if (!medium) throw FormatError(kInvalidFastLaneOffer);
    offer.medium = *medium;
    offer.uniqueId = negotiationText(body, "uniqueId");
    // The length is counted in bytes, not characters: 1 to 128 are accepted.
    if (offer.uniqueId.empty() || offer.uniqueId.size() > kFastLaneMaxUniqueIdLength) {
        throw FormatError(kInvalidFastLaneOffer);
    }
    const std::int64_t* size = body.get("fileSize").integer();
    // Both ends are allowed: an empty file and one of exactly 2000000000 bytes pass.
    if (size == nullptr || *size < 0 || *size > kFastLaneMaxFileSize) throw FormatError(kInvalidFastLaneOffer);
    offer.fileSize = *size;
    offer.fileHash = negotiationText(body, "fileHash");
    if (!isLowerHexDigest(offer.fileHash)) throw FormatError(kInvalidFastLaneOffer);
    offer.capabilities = negotiationTextKeyedMap(body, "capabilities");
    offer.discovery = negotiationTextKeyedMap(body, "discovery");
    const Value& parameters = body.get("parameters");
    // A null value leaves the map empty, which write in turn leaves out. Anything else must be a
    // proper map or the offer fails.
    if (!parameters.isNull()) offer.parameters = negotiationTextKeyedMap(body, "parameters");
    const Value& prompt = body.get("networkPromptId");
    if (!prompt.isNull()) {
        // The type is tested first because text() is followed as a pointer right after.
        if (!prompt.isText() || !isToken(*prompt.text())) throw FormatError(kInvalidFastLaneOffer);
        offer.networkPromptId = *prompt.text();
    }
    // For the other media "role" is not looked at, so even a malformed one does no harm and
    // offer.role stays empty.
    if (negotiationRoleCarried(offer.medium)) {
        const Value& role = body.get("role");
        const auto named = role.isText() ? fastLaneRoleFromName(*role.text()) : std::nullopt;
        if (!named) throw FormatError(kInvalidFastLaneOffer);
        offer.role = named;
    }
    // Permissions fall back to false instead of rejecting the offer: a missing or odd value grants
    // nothing.
    offer.mayPrompt = body.get("mayPrompt").isTrue();
    offer.mayChangeNetwork = body.get("mayChangeNetwork").isTrue();
    return offer;
}

ValueMap FastLaneOfferReply::write() const {
    // A refusal carries no discovery map, even if the field is filled.
    if (!accepted) return ValueMap{{"accepted", false}};
    return ValueMap{{"accepted", true}, {"discovery", discovery}};
}

FastLaneOfferReply FastLaneOfferReply::read(const ValueMap& reply) {
    FastLaneOfferReply result;
    // Returns before "discovery" is examined, so a refusal with a damaged map is still a plain
    // refusal and no error.
    if (!reply.get("accepted").isTrue()) return result;
    const ValueMap* discovery = reply.get("discovery").map();
    if (discovery == nullptr || !hasTextKeys(*discovery)) throw FormatError(kInvalidFastLaneReply);
    result.accepted = true;
    result.discovery = *discovery;
    return result;
}

ValueMap FastLaneParametersNote::write() const {
    ValueMap map;
    map.append("token", token);
    // An empty map is written the same way as none, so it reads back as none.
    if (parameters && !parameters->empty()) map.append("parameters", *parameters);
    return map;
}

std::optional<FastLaneParametersNote> FastLaneParametersNote::read(const ValueMap& body) {
    const std::string* token = body.get("token").text();
    if (token == nullptr) return std::nullopt;
    FastLaneParametersNote note;
    note.token = *token;
    // Unlike in an offer, unusable parameters are dropped and the note with its token is kept.
    if (const ValueMap* parameters = body.get("parameters").map(); parameters && hasTextKeys(*parameters)) {
        note.parameters = *parameters;
    }
    return note;
}

ValueMap FastLaneCancelNote::write() const {
    ValueMap map;
    map.append("token", token);
    if (reverseRole) map.append("reverseRole", true);
    if (networkApprovalRequired) map.append("networkApprovalRequired", true);
    if (deferred) map.append("deferred", true);
    return map;
}

// The three flags are independent; a cancel with none of them set is still valid.
std::optional<FastLaneCancelNote> FastLaneCancelNote::read(const ValueMap& body) {
    const std::string* token = body.get("token").text();
    if (token == nullptr) return std::nullopt;
    FastLaneCancelNote note;
    note.token = *token;
    note.reverseRole = body.get("reverseRole").isTrue();
    note.networkApprovalRequired = body.get("networkApprovalRequired").isTrue();
    note.deferred = body.get("deferred").isTrue();
    return note;
}

}  // namespace ulvox
