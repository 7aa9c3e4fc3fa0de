/*
 * Turns the three record types into JSON text and back. The encoders leave out absent optional
 * fields and do not check ranges or how fields fit together, so a caller that builds an
 * inconsistent record learns of it at the next decode. The decoders let readObject check the key
 * set, then test each value and the rules between fields, and report failures with the record's
 * own kInvalid. Text and file records expire through deferredDeadlineCurrent, while a lot has a
 * window counted from its receipt.
 */
#include "ulvoxen_app/messaging/deferred/deferred_outbox_records.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/messaging/deferred/deferred_records.h"

namespace ulvox {

namespace {

using deferred_detail::integerOf;
using deferred_detail::isDigest;
using deferred_detail::readObject;
using deferred_detail::textOf;

// The largest integer up to which a double holds every whole number exactly.
constexpr std::int64_t kHeldLotMaxNumber = 9007199254740991;  // 2^53 - 1
constexpr std::int64_t kHeldOneTimeCount = 8;
constexpr std::chrono::microseconds kDeadlineLimit = std::chrono::hours(24);

// Indexed by the enum's value in both directions, so the order must match OutgoingFileState. The
// names are stored in records; renaming one makes existing records with it undecodable.
constexpr std::array<std::string_view, 5> kOutgoingStateNames{"staged", "active", "ordinary", "retiring", "retired"};

// Standard base64 that is not empty and decodes.
Bytes outboxSealedOf(const ValueMap& map, std::string_view key, const char* invalid) {
    // A FormatError from the lookup or the base64 decoder is replaced by one with the caller's
    // message, so a reader sees which kind of record was bad.
    try {
        Bytes bytes = base64Decode(textOf(map, key, invalid));
        if (bytes.empty()) throw FormatError(invalid);
        return bytes;
    } catch (const FormatError&) {
        throw FormatError(invalid);
    }
}

std::string outboxPeerOf(const ValueMap& map, const char* invalid) {
    const std::string& peer = textOf(map, "peer", invalid);
    if (!isDigest(peer)) throw FormatError(invalid);
    return peer;
}

}  // namespace

// For an expiry of 10,000 ms, a clock at 9,999 ms leaves 1 ms and the deadline is current; at
// 10,000 ms nothing is left and it is not. Exactly 24 hours ahead still counts.
bool deferredDeadlineCurrent(std::int64_t expiresMs, ProtocolTime now) {
    const ProtocolTime deadline{std::chrono::milliseconds(expiresMs)};
    const auto left = deadline - now;
    return left > std::chrono::microseconds::zero() && left <= kDeadlineLimit;
}

// --- the lot held for a contact ------------------------------------------------------

bool PublicLot::availableAt(std::int64_t nowMs) const {
    // A lot received at 1,000 ms can be used from then through 604,800,999 ms and no longer at
    // 604,801,000. A clock set back to before the receipt makes it unavailable too.
    return !withdrawn() && nowMs >= received && nowMs < received + kUsableMs;
}

bool PublicLot::uses(std::int64_t prekeyId) const {
    return std::find(used.begin(), used.end(), prekeyId) != used.end();
}

std::string PublicLot::encode() const {
    ValueMap map;
    map.set("lot", number);
    // Written even when empty, as decode requires the key and reads an empty text as a withdrawn
    // lot.
    map.set("encoded", encoded);
    map.set("received", received);
    ValueList ids;
    for (const std::int64_t id : used) ids.emplace_back(id);
    map.set("used", Value(std::move(ids)));
    return toJsonText(Value(std::move(map)));
}

PublicLot PublicLot::decode(std::string_view text) {
    const ValueMap map = readObject(text, kInvalid, {"lot", "encoded", "received", "used"});
    PublicLot lot;
    lot.number = integerOf(map, "lot", kInvalid);
    if (lot.number < 1 || lot.number > kHeldLotMaxNumber) throw FormatError(kInvalid);
    // A missing text is refused, but an empty one passes, being the withdrawn form.
    const std::string* encoded = map.get("encoded").text();
    if (encoded == nullptr) throw FormatError(kInvalid);
    lot.encoded = *encoded;
    lot.received = integerOf(map, "received", kInvalid);
    const ValueList* used = map.get("used").list();
    if (used == nullptr || used->size() > static_cast<std::size_t>(kHeldOneTimeCount)) throw FormatError(kInvalid);
    for (const Value& entry : *used) {
        const std::int64_t* id = entry.integer();
        // Each id is compared with those already read, so [3, 3] fails at its second entry. The
        // null test must come first, as the later ones dereference the pointer.
        if (id == nullptr || *id < 1 || *id > kHeldOneTimeCount || lot.uses(*id)) throw FormatError(kInvalid);
        lot.used.push_back(*id);
    }
    // A withdrawn lot keeps nothing used.
    if (lot.withdrawn() && !lot.used.empty()) throw FormatError(kInvalid);
    return lot;
}

// --- texts ----------------------------------------------------------------------------

bool TextReservationRecord::expiredAt(ProtocolTime now) const {
    return tombstone() || !deferredDeadlineCurrent(expires, now);
}

std::string TextReservationRecord::encode() const {
    ValueMap map;
    map.set("expires", expires);
    // Leaving the key out is what marks a tombstone. An empty but present value would be written
    // as "" and refused by outboxSealedOf on reading.
    if (sealed) map.set("bytes", base64Encode(*sealed));
    map.set("peer", peer);
    return toJsonText(Value(std::move(map)));
}

TextReservationRecord TextReservationRecord::decode(std::string_view text) {
    const ValueMap map = readObject(text, kInvalid, {"expires", "peer"}, {"bytes"});
    TextReservationRecord record;
    record.expires = integerOf(map, "expires", kInvalid);
    record.peer = outboxPeerOf(map, kInvalid);
    if (map.contains("bytes")) record.sealed = outboxSealedOf(map, "bytes", kInvalid);
    return record;
}

// --- files ----------------------------------------------------------------------------

std::string_view outgoingFileStateName(OutgoingFileState state) {
    // at throws std::out_of_range for a value outside the enum's names instead of reading past the
    // array.
    return kOutgoingStateNames.at(static_cast<std::size_t>(state));
}

std::optional<OutgoingFileState> outgoingFileStateNamed(std::string_view name) {
    for (std::size_t index = 0; index < kOutgoingStateNames.size(); ++index) {
        if (kOutgoingStateNames[index] == name) return static_cast<OutgoingFileState>(index);
    }
    return std::nullopt;
}

bool OutgoingFileRecord::expiredAt(ProtocolTime now) const {
    // A record built in memory may be active without an offer or deadline. It counts as expired,
    // and testing expires first keeps the dereference valid.
    return state != OutgoingFileState::active || !offer || !expires || !deferredDeadlineCurrent(*expires, now);
}

// Starts from a fresh record so that the optional fields stay unset, which decode demands of every
// state but active. After base(active) the caller must still set offer and expires, or the encoded
// text will not be readable.
OutgoingFileRecord OutgoingFileRecord::base(OutgoingFileState next) const {
    OutgoingFileRecord copy;
    copy.peer = peer;
    copy.size = size;
    copy.hash = hash;
    copy.state = next;
    return copy;
}

std::string OutgoingFileRecord::encode() const {
    ValueMap map;
    map.set("peer", peer);
    map.set("size", size);
    map.set("hash", hash);
    map.set("state", std::string(outgoingFileStateName(state)));
    if (offer) map.set("bytes", base64Encode(*offer));
    if (expires) map.set("expires", *expires);
    if (finish) map.set("finish", base64Encode(*finish));
    return toJsonText(Value(std::move(map)));
}

OutgoingFileRecord OutgoingFileRecord::decode(std::string_view text) {
    const ValueMap map = readObject(text, kInvalid, {"peer", "size", "hash", "state"}, {"bytes", "expires", "finish"});
    OutgoingFileRecord record;
    record.peer = outboxPeerOf(map, kInvalid);
    record.size = integerOf(map, "size", kInvalid);
    // Zero is accepted, so an empty file can be reserved.
    if (record.size < 0) throw FormatError(kInvalid);
    record.hash = textOf(map, "hash", kInvalid);
    if (!isDigest(record.hash)) throw FormatError(kInvalid);
    const std::optional<OutgoingFileState> state = outgoingFileStateNamed(textOf(map, "state", kInvalid));
    if (!state) throw FormatError(kInvalid);
    record.state = *state;
    const bool active = record.state == OutgoingFileState::active;
    // An active record needs both keys and any other state neither: a staged one with "expires"
    // compares false with true and is refused.
    if (active != map.contains("bytes") || active != map.contains("expires")) throw FormatError(kInvalid);
    // "finish" may be missing while active, because it is added later than the offer, but it may
    // not outlast that state.
    if (!active && map.contains("finish")) throw FormatError(kInvalid);
    if (active) {
        record.offer = outboxSealedOf(map, "bytes", kInvalid);
        record.expires = integerOf(map, "expires", kInvalid);
        if (map.contains("finish")) record.finish = outboxSealedOf(map, "finish", kInvalid);
    }
    return record;
}

}  // namespace ulvox
