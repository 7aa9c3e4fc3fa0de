// Baby monitor signals: the construction rules, the wire map and its reader.
#include "ulvox_protocol/media/baby_monitor_signal.h"

#include <utility>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/media/local_media_policy.h"

namespace ulvox {
namespace {

// Builds, checks, writes and reads the messages of a monitor session. The constructor is the
// single gate: it tests the identifiers, the fields the method may carry and the encoded size, and
// throws at the first broken rule, so a constructed signal has passed them all. parse sorts out
// foreign maps, checks value types, assigns the second identifier by method and then goes through
// that same constructor. toJson writes the map, and the constructor calls it too, to measure the
// size.
constexpr const char* kKind = "babyMonitor";

using M = BabyMonitorMethod;

// These methods must carry a recording identifier. The group shares no method with the challenge
// or output groups, so a valid signal has at most one identifier besides the session.
bool recordMethod(M m) { return m == M::recordRequest || m == M::recordAck || m == M::recordStop; }
// These methods must carry both a challenge and a reply flag.
bool challengeMethod(M m) { return m == M::heartbeat || m == M::video; }
// Only these methods may carry text; methodRule also demands it of them, and they may not have a
// state.
bool textMethod(M m) {
    return m == M::offer || m == M::answer || m == M::returnVoiceOffer || m == M::returnVoiceAnswer ||
           m == M::candidate || m == M::returnVoiceCandidate;
}

const std::int64_t* integerState(const std::optional<BabyMonitorState>& state) {
    // Null for an absent state as well as for a flag or monostate, so callers need one test.
    return state ? std::get_if<std::int64_t>(&*state) : nullptr;
}

bool boolState(const std::optional<BabyMonitorState>& state) {
    // Asks only whether the state is a flag; false is as valid as true.
    return state && std::holds_alternative<bool>(*state);
}

bool integerIn(const std::optional<BabyMonitorState>& state, std::int64_t low, std::int64_t high) {
    const std::int64_t* value = integerState(state);
    return value != nullptr && *value >= low && *value <= high;
}

// The per-method rule of step 6: the message of the broken rule, or none.
const char* methodRule(M method, const BabyMonitorSignalFields& f) {
    switch (method) {
        case M::offer:
        case M::answer:
            // The text itself decides whether it is judged as a video description, so audio alone
            // and audio with video can both pass.
            if (!f.text || !LocalMonitorVideoPolicy::accepts(*f.text, method == M::offer,
                                                             LocalMonitorVideoPolicy::hasVideo(*f.text))) {
                return "Invalid monitor audio description";
            }
            return nullptr;
        case M::returnVoiceOffer:
        case M::returnVoiceAnswer:
            if (!f.text || !LocalMediaPolicy::acceptsOneWayOpusDescription(*f.text, method == M::returnVoiceOffer)) {
                return "Invalid return voice description";
            }
            return nullptr;
        case M::candidate:
        case M::returnVoiceCandidate:
            // The media id is optional, but one that is present must pass its own check.
            if (!f.text || !LocalMediaPolicy::acceptsCandidate(*f.text) || (f.mid && !LocalMediaPolicy::mediaSectionId(*f.mid))) {
                return "Invalid monitor candidate";
            }
            return nullptr;
        case M::video:
            return boolState(f.state) ? nullptr : "Invalid video control";
        case M::ready:
            // An integer 0 or 1 is needed here; a flag is refused.
            return integerIn(f.state, 0, 1) ? nullptr : "Invalid monitor delivery";
        case M::heartbeat:
            return integerIn(f.state, -1, 100) ? nullptr : "Invalid monitor battery";
        case M::recordAck:
            return boolState(f.state) ? nullptr : "Invalid recording acknowledgement";
        case M::returnVoiceAck:
        case M::soundAck:
            return boolState(f.state) ? nullptr : "Invalid monitor output acknowledgement";
        case M::soundRequest:
            // Any number up to kMaxSequence passes here. BabyMonitorSoundSelection::parse narrows
            // it to 0 to 11, so code 12 makes a valid signal that selects no sound.
            return integerIn(f.state, 0, BabyMonitorSignal::kMaxSequence) ? nullptr : "Invalid monitor sound code";
        case M::capabilities:
            return integerIn(f.state, 0, BabyMonitorSignal::kMaxSequence) ? nullptr
                                                                          : "Invalid local media capabilities";
        default:
            // Methods without a state, such as join, stop and noise, end here. A monostate is a
            // present state too, so it is refused.
            return f.state ? "Unexpected monitor state" : nullptr;
    }
}

std::vector<std::string> packedIds(const std::string& session, const BabyMonitorSignalFields& f) {
    // The session must stay first, because parse takes ids[0] as the session and ids[1] as the
    // identifier that belongs to the method.
    std::vector<std::string> ids{session};
    if (f.recording) ids.push_back(*f.recording);
    if (f.challenge) ids.push_back(*f.challenge);
    if (f.activity) ids.push_back(*f.activity);
    return ids;
}

Value stateValue(const BabyMonitorState& state) {
    if (const auto* number = std::get_if<std::int64_t>(&state)) return Value(*number);
    // std::get would throw on a monostate; the constructor has refused one before it first calls
    // toJson.
    return Value(std::get<bool>(state));
}

}  // namespace

int babyMonitorOutputPurpose(BabyMonitorMethod method) {
    const auto index = static_cast<int>(method);
    // The ranges follow the numeric values of BabyMonitorMethod: returnVoiceRequest to
    // returnVoiceStop, then soundRequest to soundStop.
    if (index >= 13 && index <= 18) return 64;
    if (index >= 19 && index <= 21) return 128;
    return 0;
}

BabyMonitorSignal::BabyMonitorSignal(BabyMonitorMethod method, std::int64_t sequence, std::string session,
                                     BabyMonitorSignalFields fields)
    : m_method(method), m_sequence(sequence), m_session(std::move(session)), m_fields(std::move(fields)) {
    // Read from the member, since the parameter has been moved from. The identifiers are packed
    // first, so a bad one is reported before a bad sequence.
    const BabyMonitorSignalFields& f = m_fields;
    (void)InventoryIds::pack(packedIds(m_session, f));
    if (m_sequence < 0 || m_sequence > kMaxSequence) throw FormatError("Invalid monitor sequence");
    // The comparison works both ways: a record method without the identifier fails, and so does
    // another method with one.
    if (f.recording.has_value() != recordMethod(method)) throw FormatError("Invalid recording purpose");
    const bool output = isBabyMonitorOutput(method);
    // An activity must also differ from the session, so the two cannot be confused.
    if (f.activity.has_value() != output || (f.activity && *f.activity == m_session)) {
        throw FormatError("Invalid monitor output purpose");
    }
    if (f.challenge.has_value() != challengeMethod(method) || f.reply.has_value() != challengeMethod(method)) {
        throw FormatError("Invalid monitor challenge");
    }
    if (const char* broken = methodRule(method, f)) throw FormatError(broken);
    if ((f.mediaLine != 0 && f.mediaLine != 1) || (f.mediaLine == 1 && method != M::candidate) ||
        (f.mediaVideo && !recordMethod(method))) {
        throw FormatError("Unexpected monitor media binding");
    }
    if (f.mid && method != M::candidate && method != M::returnVoiceCandidate) {
        throw FormatError("Unexpected monitor media ID");
    }
    if (f.text && !textMethod(method)) throw FormatError("Unexpected monitor text");
    if (textMethod(method) && f.state) throw FormatError("Unexpected monitor media state");
    // Comes last because toJson relies on the state rules above. The limit is inclusive: 8164
    // encoded bytes pass, 8165 do not.
    if (BinaryCodec::encodeMap(toJson()).size() > kMaxBytes) throw FormatError("Oversized monitor signal");
}

ValueMap BabyMonitorSignal::toJson() const {
    const BabyMonitorSignalFields& f = m_fields;
    ValueMap map;
    map.append(Value("kind"), Value(kKind));
    map.append(Value("version"), Value(std::int64_t{1}));
    map.append(Value("packedIds"), Value(InventoryIds::pack(packedIds(m_session, f))));
    map.append(Value("method"), Value(static_cast<std::int64_t>(m_method)));
    map.append(Value("sequence"), Value(m_sequence));
    if (f.state) map.append(Value("state"), stateValue(*f.state));
    if (f.text) map.append(Value("text"), Value(*f.text));
    if (f.mid) map.append(Value("note"), Value(*f.mid));
    if (f.reply) map.append(Value("ack"), Value(*f.reply));
    // Defaults are left out, and parse restores them through the initial values of
    // BabyMonitorSignalFields.
    if (f.mediaLine != 0) map.append(Value("mediaLine"), Value(f.mediaLine));
    if (f.mediaVideo) map.append(Value("mediaVideo"), Value(true));
    return map;
}

std::optional<BabyMonitorSignal> BabyMonitorSignal::parse(const Value& value) {
    const ValueMap* map = value.map();
    if (map == nullptr) return std::nullopt;
    const Value* kind = map->find("kind");
    const Value* version = map->find("version");
    if (kind == nullptr || kind->text() == nullptr || *kind->text() != kKind || version == nullptr ||
        version->integer() == nullptr || *version->integer() != 1) {
        return std::nullopt;
    }
    const Value* methodValue = map->find("method");
    const std::int64_t* method = methodValue == nullptr ? nullptr : methodValue->integer();
    if (method == nullptr || *method < 0) throw FormatError("Invalid monitor method");
    // A method of 22 or more yields none before the identifiers are looked at, so its layout is
    // not judged. A negative one has already thrown.
    if (*method >= kBabyMonitorMethods) return std::nullopt;
    const Value* packed = map->find("packedIds");
    if (packed == nullptr) throw FormatError("Invalid monitor signal");
    const std::vector<std::string> ids = InventoryIds::unpack(*packed);
    const Value* sequence = map->find("sequence");
    const Value* ack = map->find("ack");
    const Value* text = map->find("text");
    const Value* note = map->find("note");
    const Value* mediaLine = map->find("mediaLine");
    const Value* mediaVideo = map->find("mediaVideo");
    // Must precede the dereferences below, which rely on these types and on ids[0] being there.
    // The state is left out, as its kind is sorted out separately.
    const bool shaped = (ids.size() == 1 || ids.size() == 2) && sequence != nullptr && sequence->isInteger() &&
                        (ack == nullptr || ack->boolean() != nullptr) && (text == nullptr || text->isText()) &&
                        (note == nullptr || note->isText()) && (mediaLine == nullptr || mediaLine->isInteger()) &&
                        (mediaVideo == nullptr || mediaVideo->boolean() != nullptr);
    if (!shaped) throw FormatError("Invalid monitor signal");
    const auto kindOf = static_cast<BabyMonitorMethod>(*method);
    BabyMonitorSignalFields fields;
    if (ids.size() == 2) {
        if (challengeMethod(kindOf)) {
            fields.challenge = ids[1];
        } else if (isBabyMonitorOutput(kindOf)) {
            fields.activity = ids[1];
        } else {
            // Also reached by methods that take no second identifier: a join with two ids gets a
            // recording here, and the constructor then throws "Invalid recording purpose".
            fields.recording = ids[1];
        }
    }
    if (ack != nullptr) fields.reply = *ack->boolean();
    if (text != nullptr) fields.text = *text->text();
    if (note != nullptr) fields.mid = *note->text();
    if (mediaLine != nullptr) fields.mediaLine = *mediaLine->integer();
    if (mediaVideo != nullptr) fields.mediaVideo = *mediaVideo->boolean();
    if (const Value* state = map->find("state")) {
        if (const std::int64_t* number = state->integer()) {
            fields.state = *number;
        } else if (const bool* flag = state->boolean()) {
            fields.state = *flag;
        } else {
            // Keeps the fact that a state was sent; leaving the field empty would let a join with,
            // say, a text state pass.
            fields.state = std::monostate{};
        }
    }
    return BabyMonitorSignal(kindOf, *sequence->integer(), ids[0], std::move(fields));
}

}  // namespace ulvox
