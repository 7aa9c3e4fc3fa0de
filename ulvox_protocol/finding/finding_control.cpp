/*
 * Turns finding controls into wire maps and back, with one set of per-method rules behind both
 * directions. parse settles the types, the version and the role of each packed id, then hands the
 * values to the constructor, so a received control meets the same limits as one built locally. The
 * small predicates at the top act as the rule table: checkFields uses them to demand or forbid
 * fields, and parse uses some of them to interpret what it reads. toJson and parse must agree on
 * keys and id order, so they have to change together.
 */
#include "ulvox_protocol/finding/finding_control.h"

#include <cmath>
#include <utility>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

constexpr const char* kKind = "finding";
constexpr std::int64_t kVersion = 1;

// Methods that must carry a state; the others must not. The state may be false, which matters for
// status in checkFields.
bool stated(FindingMethod method) {
    return method == FindingMethod::permission || method == FindingMethod::status ||
           method == FindingMethod::searchAck || method == FindingMethod::ringAck;
}

bool counterless(FindingMethod method) {
    return method == FindingMethod::permission || method == FindingMethod::status || method == FindingMethod::query ||
           findingBeaconRecovery(method);
}

// Methods that must carry a grant. A false answer forbids one for permission and query, but leaves
// it open for status, where checkFields decides by the state.
bool granted(FindingMethod method) {
    return method != FindingMethod::permission && method != FindingMethod::status && method != FindingMethod::query;
}

// Methods that must carry a challenge. They are all granted methods too, so a challenge never
// comes without a grant, and the packed ids can be told apart by position.
bool challenged(FindingMethod method) {
    return method == FindingMethod::probe || method == FindingMethod::probeReply ||
           method == FindingMethod::beaconExitChallenge || method == FindingMethod::beaconExitConfirm ||
           method == FindingMethod::beaconExitAck;
}

bool carriesParameters(FindingMethod method) {
    return method == FindingMethod::uwbOffer || method == FindingMethod::uwbAnswer;
}

[[noreturn]] void invalidFields() { throw FormatError("Invalid finding method fields"); }

// Whether the optional fields match the method's row of the rules.
void checkFields(FindingMethod method, const FindingControlFields& fields) {
    if (fields.state.has_value() != stated(method)) invalidFields();
    const bool stateTrue = fields.state.value_or(false);
    const bool grant = fields.grant.has_value();
    const bool challenge = fields.challenge.has_value();
    if (method == FindingMethod::status) {
        // With state true, status needs a grant and may add a challenge, giving two or three ids.
        // With state false the grant is optional and a challenge is refused, giving one or two.
        if (stateTrue && !grant) invalidFields();
        if (!stateTrue && challenge) invalidFields();
    } else {
        if (grant != granted(method)) invalidFields();
        if (challenge != challenged(method)) invalidFields();
    }
    const bool parameters = carriesParameters(method);
    // Family and parameters come as a pair: both for uwbOffer and uwbAnswer, neither otherwise.
    // This also ensures that parameters is set before the next line dereferences it.
    if (fields.family.has_value() != parameters || fields.parameters.has_value() != parameters) invalidFields();
    if (parameters && fields.parameters->empty()) invalidFields();
}

// A counter of the wire: a finite whole number from 0 to 2^32 - 1, written
// as an integer or as an integral real; anything else reads as missing.
std::optional<std::int64_t> readCounter(const Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const std::int64_t* integer = value->integer()) {
        if (*integer < 0 || *integer > FindingControl::kCounterMax) return std::nullopt;
        return *integer;
    }
    if (const double* real = value->real()) {
        // The range is tested before the cast because converting a real that does not fit the
        // integer type is undefined. 3.0 gives 3, while 3.5, -1.0 and NaN read as missing.
        if (!std::isfinite(*real) || *real < 0 || *real > static_cast<double>(FindingControl::kCounterMax) ||
            std::trunc(*real) != *real) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

// Takes 1 and 1.0 alike, just as readCounter accepts both spellings of a counter.
bool isVersionOne(const Value* value) {
    if (value == nullptr) return false;
    if (const std::int64_t* integer = value->integer()) return *integer == kVersion;
    if (const double* real = value->real()) return *real == static_cast<double>(kVersion);
    return false;
}

}  // namespace

const char* findingUwbFamilyName(FindingUwbFamily family) {
    switch (family) {
    case FindingUwbFamily::fira:
        return "fira";
    case FindingUwbFamily::appleNearbyInteraction:
        return "appleNearbyInteraction";
    }
    return "";
}

// The exact, case-sensitive inverse of findingUwbFamilyName; a new family has to be added to both.
std::optional<FindingUwbFamily> findingUwbFamilyNamed(std::string_view name) {
    if (name == "fira") return FindingUwbFamily::fira;
    if (name == "appleNearbyInteraction") return FindingUwbFamily::appleNearbyInteraction;
    return std::nullopt;
}

bool findingDirectOnly(FindingMethod method) {
    return method == FindingMethod::probe || method == FindingMethod::probeReply || findingBeaconRecovery(method);
}

// Membership here has several effects: the sequence must be 0, the control is direct only, and
// BeaconMeshFrame::beaconAnswers accepts it.
bool findingBeaconRecovery(FindingMethod method) {
    return method == FindingMethod::beaconExitRequest || method == FindingMethod::beaconExitChallenge ||
           method == FindingMethod::beaconExitConfirm || method == FindingMethod::beaconExitAck;
}

// With no optional fields, only a query of revision 0 can pass the checks, since each other method
// needs a state or a grant.
FindingControl::FindingControl(std::string id, FindingMethod method, std::int64_t revision)
    : FindingControl(std::move(id), method, revision, FindingControlFields{}) {}

FindingControl::FindingControl(std::string id, FindingMethod method, std::int64_t revision,
                               FindingControlFields fields)
    : m_id(std::move(id)), m_method(method) {
    // 1: a copy of its own, bounded.
    if (fields.parameters && fields.parameters->size() > kMaxBytes) {
        throw FormatError("Oversized finding parameters");
    }
    // 2: the identifiers must pack.
    std::vector<std::string> ids{m_id};
    // The same id order as in toJson. The packed result is dropped; pack is called only so that a
    // bad id throws before the counters are examined.
    if (fields.grant) ids.push_back(*fields.grant);
    if (fields.challenge) ids.push_back(*fields.challenge);
    (void)InventoryIds::pack(ids);
    // 3, 4
    if (revision < 0 || revision > kCounterMax || fields.sequence < 0 || fields.sequence > kCounterMax) {
        throw FormatError("Invalid finding counter");
    }
    // A query needs both counters at 0, while the other counterless methods may have a revision:
    // status with revision 7 and sequence 0 passes, with sequence 1 it throws.
    if ((method == FindingMethod::query && revision != 0) || (counterless(method) && fields.sequence != 0)) {
        throw FormatError("Unexpected finding counter");
    }
    // 5
    if (fields.beaconName) {
        // A name may only accompany a true state on permission or status. One that
        // sanitizeNickname would alter is refused rather than corrected, so the control holds
        // exactly the name it was given.
        const std::string& name = *fields.beaconName;
        const bool allowed = fields.state.value_or(false) &&
                             (method == FindingMethod::permission || method == FindingMethod::status);
        const std::size_t length = utf16Length(name);
        if (!allowed || length == 0 || length > kMaxBeaconName ||
            sanitizeNickname(name, static_cast<std::int64_t>(kMaxBeaconName)) != name) {
            throw FormatError("Invalid beacon name");
        }
    }
    // 6
    checkFields(method, fields);
    // The range check of step 3 makes both casts lossless, as 4294967295 is the largest 32-bit
    // unsigned value.
    m_revision = static_cast<std::uint32_t>(revision);
    m_sequence = static_cast<std::uint32_t>(fields.sequence);
    m_grant = std::move(fields.grant);
    m_challenge = std::move(fields.challenge);
    m_state = fields.state;
    m_family = fields.family;
    m_beaconName = std::move(fields.beaconName);
    m_parameters = std::move(fields.parameters);
    // 7
    if (BinaryCodec::encodeMap(toJson()).size() > kMaxBytes) throw FormatError("Oversized finding control");
}

ValueMap FindingControl::toJson() const {
    std::vector<std::string> ids{m_id};
    // Nothing on the wire labels the ids, so parse relies on this order: id, grant, challenge.
    if (m_grant) ids.push_back(*m_grant);
    if (m_challenge) ids.push_back(*m_challenge);
    ValueMap map{{"kind", kKind},
                 {"version", kVersion},
                 {"method", static_cast<std::int64_t>(m_method)},
                 {"revision", static_cast<std::int64_t>(m_revision)},
                 {"sequence", static_cast<std::int64_t>(m_sequence)},
                 {"packedIds", InventoryIds::pack(ids)}};
    // An absent field leaves its key out, since parse takes a key that is there as a claim that
    // the field is set.
    if (m_state) map.append("state", *m_state);
    if (m_family) map.append("text", findingUwbFamilyName(*m_family));
    if (m_beaconName) map.append("name", *m_beaconName);
    if (m_parameters) map.append("payload", *m_parameters);
    return map;
}

std::optional<FindingControl> FindingControl::parse(const Value& value) {
    // 1
    const ValueMap* map = value.map();
    if (map == nullptr) return std::nullopt;
    const std::string* kind = map->get("kind").text();
    if (kind == nullptr || *kind != kKind || !isVersionOne(map->find("version"))) return std::nullopt;
    // 2, 3
    const std::optional<std::int64_t> methodIndex = readCounter(map->find("method"));
    if (!methodIndex) throw FormatError("Invalid finding method");
    // Must come before the cast: the enum is eight bits wide, so 256 would turn into 0,
    // permission. 17 is the last index accepted.
    if (*methodIndex >= kFindingMethodCount) return std::nullopt;
    const auto method = static_cast<FindingMethod>(*methodIndex);
    // 4
    const std::optional<std::int64_t> revision = readCounter(map->find("revision"));
    const std::optional<std::int64_t> sequence = readCounter(map->find("sequence"));
    // These four are optional, and a null pointer means absent. One that is present must have the
    // right type, which the dereferences in steps 5 and 6 depend on.
    const Value* state = map->find("state");
    const Value* name = map->find("name");
    const Value* text = map->find("text");
    const Value* payload = map->find("payload");
    if (!revision || !sequence || (state != nullptr && !state->isBool()) || (name != nullptr && !name->isText()) ||
        (text != nullptr && !text->isText()) || (payload != nullptr && !payload->isBytes())) {
        throw FormatError("Invalid finding fields");
    }
    // 5
    FindingControlFields fields;
    fields.sequence = *sequence;
    if (text != nullptr) {
        fields.family = findingUwbFamilyNamed(*text->text());
        if (!fields.family) {
            // An unknown family gives none only where a family belongs. A known one on the wrong
            // method, such as "fira" on a ring, gets past this step and is refused by checkFields.
            if (carriesParameters(method)) return std::nullopt;
            throw FormatError("Unexpected finding family");
        }
    }
    // 6
    const std::vector<std::string> ids = InventoryIds::unpack(map->get("packedIds"));
    const bool status = method == FindingMethod::status;
    // For status the number of ids decides: one is the id alone, two add a grant, three add a
    // challenge as well. Four would give grant 1 and challenge 0, so 2 are expected and the next
    // check throws.
    const std::size_t grant = granted(method) || (status && ids.size() >= 2) ? 1 : 0;
    const std::size_t challenge = challenged(method) || (status && ids.size() == 3) ? 1 : 0;
    // Equality also guarantees that the indexes used below exist; an empty list fails because at
    // least one id is expected.
    if (ids.size() != 1 + grant + challenge) throw FormatError("Invalid finding purposes");
    if (grant == 1) fields.grant = ids[1];
    if (challenge == 1) fields.challenge = ids[1 + grant];
    if (state != nullptr) fields.state = *state->boolean();
    if (name != nullptr) fields.beaconName = *name->text();
    if (payload != nullptr) fields.parameters = *payload->bytes();
    // 7
    return FindingControl(ids[0], method, *revision, std::move(fields));
}

}  // namespace ulvox
