/*
 * Turns the receiving side's records into JSON text and back, and answers whether a record is
 * within its time window. A decode() first calls readObject, which settles the set of keys, so the
 * later reads may use map.get() on a required key without asking whether it is there. The typed
 * readers then check kind and range, and failures carry the record type's own kInvalid text.
 * encode() leaves out an optional key that has nothing to say, which is why decode() takes a
 * missing flag as false.
 */
#include "ulvoxen_app/messaging/deferred/deferred_records.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

// Up to this value a double holds each whole number exactly; decode() refuses a lot number above
// it.
constexpr std::int64_t kMaxLotNumber = 9007199254740991;  // 2^53 - 1

// The position of a name is the numeric value of its IncomingFileState, in both directions of the
// conversion. The order has to match the enum, and a new state goes to the same place in both.
constexpr std::array<std::string_view, 7> kStateNames{"staged",   "offered",  "active", "finishing",
                                                      "finished", "stopping", "stopped"};

// An optional flag that is written only as true.
bool flagOf(const ValueMap& map, std::string_view key, const char* invalid) {
    const Value* value = map.find(key);
    if (value == nullptr) return false;
    // A stored false is refused too, because encode() leaves the key out in that case.
    if (!value->isTrue()) throw FormatError(invalid);
    return true;
}

}  // namespace

namespace deferred_detail {

bool isDigest(std::string_view text) {
    // A SHA-256 digest has 32 bytes, so 64 hex digits. Refusing upper case leaves a digest one
    // spelling, and two can be compared as text.
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

ValueMap readObject(std::string_view text, const char* invalid, std::initializer_list<std::string_view> required,
                    std::initializer_list<std::string_view> optional) {
    Value parsed;
    try {
        parsed = parseJson(text);
    } catch (const FormatError&) {
        throw FormatError(invalid);
    }
    const ValueMap* map = parsed.map();
    if (map == nullptr) throw FormatError(invalid);
    for (const std::string_view key : required) {
        if (!map->contains(key)) throw FormatError(invalid);
    }
    // Extra keys are refused as well: a proof with "uid", "digest" and an unknown "note" fails
    // although both required keys are there.
    for (const auto& entry : *map) {
        const std::string* name = entry.first.text();
        if (name == nullptr) throw FormatError(invalid);
        bool known = false;
        for (const std::string_view expected : required) known = known || *name == expected;
        for (const std::string_view expected : optional) known = known || *name == expected;
        if (!known) throw FormatError(invalid);
    }
    // The map belongs to the local parsed value, so the caller gets a copy.
    return *map;
}

// The returned reference points into the caller's map and lasts no longer than it.
const std::string& textOf(const ValueMap& map, std::string_view key, const char* invalid) {
    const std::string* text = map.get(key).text();
    if (text == nullptr || text->empty()) throw FormatError(invalid);
    return *text;
}

std::int64_t integerOf(const ValueMap& map, std::string_view key, const char* invalid) {
    const std::int64_t* number = map.get(key).integer();
    if (number == nullptr) throw FormatError(invalid);
    return *number;
}

}  // namespace deferred_detail

using deferred_detail::integerOf;
using deferred_detail::isDigest;
using deferred_detail::readObject;
using deferred_detail::textOf;

std::int64_t deferredMilliseconds(ProtocolTime time) {
    // floor also rounds down before the epoch: -1.5 ms becomes -2, where a plain cast would give
    // -1.
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

// --- issued lots ---------------------------------------------------------------

std::string IssuedLot::id() const { return peer + ":" + std::to_string(number); }

// The end itself counts as expired. With created at 1000 and no grace end, 2592000999 is the last
// good millisecond and 2592001000 is expired. A grace end can shorten this time but not extend it.
bool IssuedLot::expiredAt(std::int64_t nowMs) const {
    return nowMs >= created + kLifetimeMs || (graceEnd && nowMs >= *graceEnd);
}

bool IssuedLot::validAt(std::int64_t nowMs) const { return nowMs >= created && !expiredAt(nowMs); }

std::string IssuedLot::encode() const {
    ValueMap map;
    map.set("peer", peer);
    map.set("number", number);
    map.set("created", created);
    map.set("graceEnd", graceEnd ? Value(*graceEnd) : Value(nullptr));
    map.set("published", published);
    return toJsonText(Value(std::move(map)));
}

IssuedLot IssuedLot::decode(std::string_view text) {
    const ValueMap map = readObject(text, kInvalid, {"peer", "number", "created", "graceEnd", "published"});
    IssuedLot lot;
    lot.peer = textOf(map, "peer", kInvalid);
    lot.number = integerOf(map, "number", kInvalid);
    lot.created = integerOf(map, "created", kInvalid);
    if (lot.number < 1 || lot.number > kMaxLotNumber) throw FormatError(kInvalid);
    const Value& grace = map.get("graceEnd");
    // The key is required even when there is no grace end; null says so, and a missing key has
    // already failed in readObject.
    if (const std::int64_t* end = grace.integer()) {
        lot.graceEnd = *end;
    } else if (!grace.isNull()) {
        throw FormatError(kInvalid);
    }
    const bool* published = map.get("published").boolean();
    if (published == nullptr) throw FormatError(kInvalid);
    lot.published = *published;
    return lot;
}

// --- consumption proofs ----------------------------------------------------------

std::string ConsumptionProof::encode() const {
    ValueMap map;
    map.set("uid", uid);
    map.set("digest", digest);
    if (file) map.set("file", true);
    if (retired) map.set("retired", true);
    return toJsonText(Value(std::move(map)));
}

ConsumptionProof ConsumptionProof::decode(std::string_view text) {
    const ValueMap map = readObject(text, kInvalid, {"uid", "digest"}, {"file", "retired"});
    ConsumptionProof proof;
    proof.uid = textOf(map, "uid", kInvalid);
    proof.digest = textOf(map, "digest", kInvalid);
    if (!isDigest(proof.digest)) throw FormatError(kInvalid);
    proof.file = flagOf(map, "file", kInvalid);
    proof.retired = flagOf(map, "retired", kInvalid);
    return proof;
}

// --- incoming files ----------------------------------------------------------------

std::string_view incomingFileStateName(IncomingFileState state) {
    return kStateNames.at(static_cast<std::size_t>(state));
}

std::optional<IncomingFileState> incomingFileStateNamed(std::string_view name) {
    for (std::size_t index = 0; index < kStateNames.size(); ++index) {
        if (kStateNames[index] == name) return static_cast<IncomingFileState>(index);
    }
    return std::nullopt;
}

bool DeferredIncomingFile::validAt(std::int64_t nowMs) const {
    // A file created at 5000 is valid from 5000 through 86404999. A clock set back gives a
    // negative age, which makes the file invalid.
    const std::int64_t age = nowMs - created;
    return age >= 0 && age < kLifetimeMs;
}

DeferredIncomingFile DeferredIncomingFile::withState(IncomingFileState next, std::optional<std::string> digest) const {
    DeferredIncomingFile copy = *this;
    copy.state = next;
    // Without a new digest the copy keeps the one it had.
    if (digest) copy.finalDigest = std::move(digest);
    return copy;
}

std::string DeferredIncomingFile::encode() const {
    ValueMap map;
    map.set("uid", uid);
    map.set("peer", peer);
    map.set("size", size);
    map.set("hash", hash);
    map.set("state", std::string(incomingFileStateName(state)));
    map.set("created", created);
    if (finalDigest) map.set("final", *finalDigest);
    return toJsonText(Value(std::move(map)));
}

DeferredIncomingFile DeferredIncomingFile::decode(std::string fileId, std::string_view text) {
    const ValueMap map = readObject(text, kInvalid, {"uid", "peer", "size", "hash", "state", "created"}, {"final"});
    DeferredIncomingFile file;
    // The id is no part of the JSON text, so the caller has to supply it.
    file.fileId = std::move(fileId);
    file.uid = textOf(map, "uid", kInvalid);
    file.peer = textOf(map, "peer", kInvalid);
    file.size = integerOf(map, "size", kInvalid);
    if (file.size < 0) throw FormatError(kInvalid);
    file.hash = textOf(map, "hash", kInvalid);
    const std::optional<IncomingFileState> state = incomingFileStateNamed(textOf(map, "state", kInvalid));
    if (!state) throw FormatError(kInvalid);
    file.state = *state;
    file.created = integerOf(map, "created", kInvalid);
    if (map.contains("final")) file.finalDigest = textOf(map, "final", kInvalid);
    return file;
}

}  // namespace ulvox
