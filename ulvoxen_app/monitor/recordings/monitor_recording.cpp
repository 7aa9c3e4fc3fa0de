/*
 * Checks, encodes and decodes the record of one recording, and checks the media facts found in its
 * file. The constructor is where the rules between fields are tested: decode reaches it through
 * decodeMap after the JSON shape has been checked, and withState reaches it with a changed copy,
 * so neither can yield a record that breaks them. Encoding picks the lowest format version able to
 * hold the fields set, and decodeMap accepts just the members that version allows. Refused text
 * becomes an empty optional, whereas a refused construction throws.
 */
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

#include <array>
#include <chrono>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

// decodeMap refuses a record with a key outside this list, so a member added to encode must be
// added here too or its records stop decoding.
constexpr std::array<std::string_view, 12> kRecordKeys = {
    "version", "id", "account", "peer", "createdAt", "state", "kind",
    "bytes", "durationMs", "sha256", "reservedBytes", "closedBytes",
};

// Characters, not bytes: UTF-8 continuation bytes do not start one.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const auto byte : text) {
        // The top two bits of a continuation byte are 10. For é, the bytes C3 A9 mask to C0 and
        // 80, so one character is counted. The encoding itself is not validated.
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool validBinding(std::string_view text) {
    const auto length = characterCount(text);
    return length >= 1 && length <= MonitorRecording::kMaxBindingLength;
}

bool isLowerHexDigest(std::string_view text) {
    // SHA-256 gives 32 bytes, hence 64 hex digits. Upper case is refused, so one digest has one
    // spelling and plain string comparison is enough.
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void require(bool holds, const char* message) {
    if (!holds) throw ArgumentError(message);
}

// An optional integer member: absent or null is none, anything but an
// integer fails the decode.
bool optionalInteger(const ValueMap& map, std::string_view key, std::optional<std::int64_t>& out) {
    const auto* value = map.find(key);
    if (value == nullptr || value->isNull()) return true;
    const auto* integer = value->integer();
    if (integer == nullptr) return false;
    out = *integer;
    return true;
}

// A member that must be present and an integer.
bool presentInteger(const ValueMap& map, std::string_view key) {
    const auto* value = map.find(key);
    return value != nullptr && value->isInteger();
}

// A member that, when named, must be an integer.
bool integerWhenNamed(const ValueMap& map, std::string_view key) {
    const auto* value = map.find(key);
    // A null is named but is no integer, so it fails here although optionalInteger would take it
    // as none.
    return value == nullptr || value->isInteger();
}

const std::string* textMember(const ValueMap& map, std::string_view key) {
    const auto* value = map.find(key);
    return value == nullptr ? nullptr : value->text();
}

// The version is read first because it decides which members may appear; rules between fields are
// left to the constructor at the end.
std::optional<MonitorRecording> decodeMap(const ValueMap& map) {
    const auto* versionValue = map.find("version");
    if (versionValue == nullptr || !versionValue->isInteger()) return std::nullopt;
    const auto version = *versionValue->integer();
    if (version < 1 || version > 4) return std::nullopt;
    const bool hasReserved = map.contains("reservedBytes");
    const bool hasClosed = map.contains("closedBytes");
    const bool hasKind = map.contains("kind");
    // Version 1 has neither size, 2 needs a reservation, 3 needs a closed size and may have a
    // reservation, and 4 needs a reservation and may have a closed size. Versions 1 to 3 must not
    // name a kind; 4 must, which is checked further down. encode chooses its version by the same
    // table, so the two change together.
    switch (version) {
        case 1:
            if (hasReserved || hasClosed || hasKind) return std::nullopt;
            break;
        case 2:
            if (!presentInteger(map, "reservedBytes") || hasClosed || hasKind) return std::nullopt;
            break;
        case 3:
            if (!presentInteger(map, "closedBytes") || !integerWhenNamed(map, "reservedBytes") || hasKind) {
                return std::nullopt;
            }
            break;
        default:
            if (!presentInteger(map, "reservedBytes") || !integerWhenNamed(map, "closedBytes")) return std::nullopt;
            break;
    }
    for (const auto& [key, value] : map) {
        const auto* name = key.text();
        if (name == nullptr) return std::nullopt;
        bool known = false;
        for (const auto candidate : kRecordKeys) known = known || candidate == *name;
        if (!known) return std::nullopt;
    }
    const auto* createdText = textMember(map, "createdAt");
    if (createdText == nullptr) return std::nullopt;
    const auto createdAt = parseIsoTime(*createdText);
    // Just the canonical spelling is accepted: "2024-05-01T10:00:00Z" is refused because the text
    // written for that time ends in ".000Z". A record's time therefore has one text form.
    if (!createdAt || monitorRecordingTimeText(*createdAt) != *createdText) return std::nullopt;

    const auto* id = textMember(map, "id");
    const auto* account = textMember(map, "account");
    const auto* peer = textMember(map, "peer");
    const auto* stateName = textMember(map, "state");
    if (id == nullptr || account == nullptr || peer == nullptr || stateName == nullptr) return std::nullopt;
    const auto state = monitorRecordingStateNamed(*stateName);
    if (!state) return std::nullopt;
    MonitorRecordingKind kind = MonitorRecordingKind::audio;
    if (version == 4) {
        const auto* kindName = textMember(map, "kind");
        if (kindName == nullptr) return std::nullopt;
        const auto named = monitorRecordingKindNamed(*kindName);
        if (!named) return std::nullopt;
        kind = *named;
    }
    MonitorRecording::Fields fields;
    fields.id = *id;
    fields.account = *account;
    fields.peer = *peer;
    fields.createdAt = *createdAt;
    fields.kind = kind;
    fields.state = *state;
    if (!optionalInteger(map, "bytes", fields.bytes) || !optionalInteger(map, "durationMs", fields.durationMs) ||
        !optionalInteger(map, "reservedBytes", fields.reservedBytes) ||
        !optionalInteger(map, "closedBytes", fields.closedBytes)) {
        return std::nullopt;
    }
    if (const auto* digest = map.find("sha256"); digest != nullptr && !digest->isNull()) {
        if (!digest->isText()) return std::nullopt;
        fields.sha256 = *digest->text();
    }
    try {
        return MonitorRecording(std::move(fields));
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

bool isValidRecordingBinding(std::string_view text) { return validBinding(text); }

std::string_view monitorRecordingKindName(MonitorRecordingKind kind) {
    return kind == MonitorRecordingKind::audioVideo ? "audioVideo" : "audio";
}

std::string_view monitorRecordingStateName(MonitorRecordingState state) {
    switch (state) {
        case MonitorRecordingState::pending:
            return "pending";
        case MonitorRecordingState::ready:
            return "ready";
        case MonitorRecordingState::retained:
            return "retained";
        case MonitorRecordingState::deleting:
            return "deleting";
    }
    return "pending";
}

std::optional<MonitorRecordingKind> monitorRecordingKindNamed(std::string_view name) {
    if (name == "audio") return MonitorRecordingKind::audio;
    if (name == "audioVideo") return MonitorRecordingKind::audioVideo;
    return std::nullopt;
}

std::optional<MonitorRecordingState> monitorRecordingStateNamed(std::string_view name) {
    // Searching through monitorRecordingStateName keeps both directions in step; a new state needs
    // a place in this list and in that switch.
    for (const auto state : {MonitorRecordingState::pending, MonitorRecordingState::ready,
                             MonitorRecordingState::retained, MonitorRecordingState::deleting}) {
        if (monitorRecordingStateName(state) == name) return state;
    }
    return std::nullopt;
}

std::string monitorRecordingTimeText(ProtocolTime time) { return isoTimeText(time); }

std::int64_t monitorRecordingMilliseconds(ProtocolTime time) {
    // Floor rather than truncation: 1500 µs gives 1 ms, and -1500 µs gives -2 ms where a
    // truncating cast would give -1. The catalogue stores this number and compares it with the
    // record, so the rounding must not change.
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

MonitorRecording::MonitorRecording(Fields fields) : m_fields(std::move(fields)) {
    if (!InventoryIds::isValid(m_fields.id)) throw FormatError("Invalid inventory ID");
    const auto& f = m_fields;
    require(validBinding(f.account) && validBinding(f.peer), "Invalid local recording binding");
    // Video is encoded as version 4, which decodeMap refuses without a reservation.
    require(f.kind != MonitorRecordingKind::audioVideo || f.reservedBytes.has_value(),
            "Video recording requires a fresh reservation");
    require(!f.reservedBytes || (*f.reservedBytes >= 1 && *f.reservedBytes <= kMonitorRecordingBudget),
            "Invalid recording byte reservation");
    // A closed partial may be 0 bytes, but may not exceed the reservation or differ from the final
    // size: with 1000 reserved, closed 800 and bytes 900 is refused.
    require(!f.closedBytes || (*f.closedBytes >= 0 && (!f.reservedBytes || *f.closedBytes <= *f.reservedBytes) &&
                               (!f.bytes || *f.closedBytes == *f.bytes)),
            "Invalid closed partial size");
    // Size, duration and digest come together or not at all, so testing bytes alone below stands
    // for the whole proof.
    if (f.bytes || f.durationMs || f.sha256) {
        require(f.bytes && f.durationMs && f.sha256 && *f.bytes >= 1 &&
                    (!f.reservedBytes || *f.bytes <= *f.reservedBytes) && *f.durationMs >= 1 &&
                    isLowerHexDigest(*f.sha256),
                "Invalid closed recording metadata");
    }
    require(!(f.state == MonitorRecordingState::ready || f.state == MonitorRecordingState::retained) ||
                f.bytes.has_value(),
            "Closed recording metadata required");
    // closedBytes may still be set while pending, because a partial's size is no proof of a
    // finished file. A deleting record may have the proof or lack it.
    require(f.state != MonitorRecordingState::pending || !f.bytes.has_value(),
            "Pending recording has no closed-file proof");
}

std::string MonitorRecording::createdAtText() const { return monitorRecordingTimeText(m_fields.createdAt); }

std::int64_t MonitorRecording::createdAtMilliseconds() const {
    return monitorRecordingMilliseconds(m_fields.createdAt);
}

std::int64_t MonitorRecording::budgetCost() const {
    // The firmest figure wins: with 2000 reserved and a closed partial of 800 the cost is 800. A
    // record with no size at all takes the full budget, so nothing more can be reserved beside it.
    if (m_fields.bytes) return *m_fields.bytes;
    if (m_fields.closedBytes) return *m_fields.closedBytes;
    if (m_fields.reservedBytes) return *m_fields.reservedBytes;
    return kMonitorRecordingBudget;
}

std::string MonitorRecording::encode() const {
    const auto& f = m_fields;
    std::int64_t version = 1;
    // Kind is tested first because version 4 is the one that can name it, and that version also
    // holds a closed size.
    if (f.kind == MonitorRecordingKind::audioVideo) {
        version = 4;
    } else if (f.closedBytes) {
        version = 3;
    } else if (f.reservedBytes) {
        version = 2;
    }
    ValueMap map;
    map.append("version", version);
    map.append("id", f.id);
    map.append("account", f.account);
    map.append("peer", f.peer);
    map.append("createdAt", createdAtText());
    map.append("state", monitorRecordingStateName(f.state));
    if (f.kind == MonitorRecordingKind::audioVideo) map.append("kind", monitorRecordingKindName(f.kind));
    if (f.reservedBytes) map.append("reservedBytes", *f.reservedBytes);
    if (f.closedBytes) map.append("closedBytes", *f.closedBytes);
    if (f.bytes) map.append("bytes", *f.bytes);
    if (f.durationMs) map.append("durationMs", *f.durationMs);
    if (f.sha256) map.append("sha256", *f.sha256);
    return toJsonText(Value(std::move(map)));
}

std::optional<MonitorRecording> MonitorRecording::decode(std::string_view text) {
    try {
        const auto parsed = parseJson(text);
        const auto* map = parsed.map();
        if (map == nullptr) return std::nullopt;
        return decodeMap(*map);
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool MonitorRecording::samePurpose(const MonitorRecording& other) const {
    const auto& a = m_fields;
    const auto& b = other.m_fields;
    // State, closed sizes, duration and digest are not compared, so a copy taken at allocation
    // still matches after the recording has been completed or marked for deletion.
    return a.id == b.id && a.account == b.account && a.peer == b.peer && a.createdAt == b.createdAt &&
           a.reservedBytes == b.reservedBytes && a.kind == b.kind;
}

MonitorRecording MonitorRecording::withState(MonitorRecordingState state, Proof proof) const {
    Fields fields = m_fields;
    fields.state = state;
    // An empty proof value keeps the old one, so proof cannot be cleared: taking a ready record
    // back to pending throws, as its bytes remain.
    if (proof.bytes) fields.bytes = proof.bytes;
    if (proof.closedBytes) fields.closedBytes = proof.closedBytes;
    if (proof.durationMs) fields.durationMs = proof.durationMs;
    if (proof.sha256) fields.sha256 = std::move(proof.sha256);
    return MonitorRecording(std::move(fields));
}

bool MonitorRecording::operator==(const MonitorRecording& other) const {
    const auto& a = m_fields;
    const auto& b = other.m_fields;
    return samePurpose(other) && a.state == b.state && a.bytes == b.bytes && a.durationMs == b.durationMs &&
           a.sha256 == b.sha256 && a.closedBytes == b.closedBytes;
}

bool MonitorRecordingMedia::isConsistent() const {
    if (bytes <= 0 || durationUs <= 0 || sampleRate <= 0 || channels <= 0) return false;
    if (!(firstSampleUs < secondSampleUs) || endSampleUs < secondSampleUs) return false;
    if (videoFrames.has_value() != (kind == MonitorRecordingKind::audioVideo)) return false;
    if (videoFrames) {
        const auto& v = *videoFrames;
        // endFrameUs may equal secondFrameUs but must stay below the duration: with frames at 0
        // and 33000 and an end of 66000, a duration of 66000 fails and 66001 passes.
        if (v.videoFrames < 2 || v.firstFrameUs < 0 || !(v.firstFrameUs < v.secondFrameUs) ||
            v.endFrameUs < v.secondFrameUs || !(v.endFrameUs < durationUs)) {
            return false;
        }
    }
    return true;
}

Value MonitorRecordingNativeLoan::nativeFields() const {
    ValueMap map;
    map.append("fileAccount", fileAccount);
    map.append("fileBinding", fileBinding);
    map.append("fileBudget", fileBudget);
    map.append("fileLock", static_cast<std::int64_t>(fileLock));
    return Value(std::move(map));
}

}  // namespace ulvox
