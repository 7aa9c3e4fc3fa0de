#include "ulvoxen_app/finding/ring/finding_ring_records.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"

namespace ulvox::finding {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

bool ringRecordVersionOne(const ValueMap& map) {
    const Value* version = map.find("version");
    return version != nullptr && version->integer() != nullptr && *version->integer() == 1;
}

const std::string* ringRecordText(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    return value == nullptr ? nullptr : value->text();
}

// The optional control a value holds; none for one that is not a control
// of this version or is malformed.
std::optional<FindingControl> ringRecordControl(const Value* value) {
    if (value == nullptr) return std::nullopt;
    try {
        return FindingControl::parse(*value);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// An instant written in UTC; other zones are refused as a deadline fault.
ProtocolTime ringUtcInstant(const std::string& text) {
    const auto fields = parseIsoDateTimeFields(text);
    if (!fields) throw FormatError(kInvalidFindingDateTime);
    if (!fields->offset || *fields->offset != std::chrono::minutes(0)) throw FormatError(kInvalidFindingRingDeadline);
    return fields->readingAsUtc();
}

}  // namespace

bool findingRingCommand(FindingMethod method) {
    return method == FindingMethod::ring || method == FindingMethod::ringStop;
}

void checkFindingRingBinding(const std::string& owner, const std::string& peer, const std::string& fingerprint) {
    if (!validFindingKey(owner) || !validFindingKey(fingerprint) || !validFindingPeer(peer)) {
        throw FormatError(kInvalidFindingRingOwner);
    }
}

FindingControl findingRingControl(const Value& value) {
    auto control = ringRecordControl(&value);
    if (!control || !findingRingCommand(control->method())) throw FormatError(kInvalidFindingRingControl);
    return std::move(*control);
}

bool sameFindingRingCommand(const FindingControl& a, const FindingControl& b) {
    return a.id() == b.id() && a.grant() == b.grant() && a.revision() == b.revision() &&
           a.sequence() == b.sequence() && a.method() == b.method();
}

// --- StoredFindingRing -------------------------------------------------------

ValueMap StoredFindingRing::toJson() const {
    return ValueMap{{"version", 1},
                    {"owner", owner},
                    {"peer", peer},
                    {"key", key},
                    {"control", Value(control.toJson())},
                    {"nativeToken", nativeToken},
                    {"result", result ? Value(*result) : Value()},
                    {"stopped", stopped}};
}

std::string StoredFindingRing::toJsonText() const { return ulvox::toJsonText(Value(toJson())); }

StoredFindingRing StoredFindingRing::parse(const Value& value) {
    const ValueMap* map = value.map();
    if (map == nullptr || !ringRecordVersionOne(*map)) throw FormatError(kInvalidFindingRingJournal);
    const auto* owner = ringRecordText(*map, "owner");
    const auto* peer = ringRecordText(*map, "peer");
    const auto* key = ringRecordText(*map, "key");
    const auto* token = ringRecordText(*map, "nativeToken");
    const Value& result = map->get("result");
    const Value* stopped = map->find("stopped");
    if (owner == nullptr || peer == nullptr || key == nullptr || token == nullptr ||
        (!result.isNull() && !result.isBool()) || stopped == nullptr || !stopped->isBool()) {
        throw FormatError(kInvalidFindingRingJournal);
    }
    auto control = ringRecordControl(map->find("control"));
    if (!control || !findingRingCommand(control->method()) || !validFindingKey(*owner) || !validFindingKey(*key) ||
        !validFindingPeer(*peer)) {
        throw FormatError(kInvalidFindingRingBinding);
    }
    // The token names a native resource: it must be an identifier a control
    // can carry.
    (void)FindingControl(*token, FindingMethod::query, 0);
    return StoredFindingRing{*owner,
                             *peer,
                             *key,
                             *token,
                             std::move(*control),
                             result.isNull() ? std::nullopt : std::optional<bool>(*result.boolean()),
                             *stopped->boolean()};
}

// --- QueuedFindingRing -------------------------------------------------------

QueuedFindingRing QueuedFindingRing::fresh(std::string owner, std::string peer, std::string fingerprint,
                                           FindingControl control, ProtocolTime now) {
    return QueuedFindingRing{std::move(owner),
                             std::move(peer),
                             std::move(fingerprint),
                             std::move(control),
                             now,
                             now + milliseconds(kFindingRingBudgetMs),
                             kFindingRingBudgetMs};
}

std::int64_t QueuedFindingRing::remaining(ProtocolTime now) const {
    if (now < checkpoint) return 0;
    const std::int64_t left = duration_cast<milliseconds>(until - now).count();
    return std::max<std::int64_t>(0, std::min(remainingMs, left));
}

QueuedFindingRing QueuedFindingRing::rebased(ProtocolTime now) const {
    const std::int64_t left = remaining(now);
    QueuedFindingRing ring = *this;
    ring.checkpoint = now;
    ring.until = now + milliseconds(left);
    ring.remainingMs = left;
    return ring;
}

bool QueuedFindingRing::sameOperation(const QueuedFindingRing& other) const {
    return owner == other.owner && peer == other.peer && fingerprint == other.fingerprint &&
           sameFindingRingCommand(control, other.control);
}

ValueMap QueuedFindingRing::toJson() const {
    return ValueMap{{"version", 1},
                    {"owner", owner},
                    {"peer", peer},
                    {"fingerprint", fingerprint},
                    {"control", Value(control.toJson())},
                    {"checkpoint", isoTimeText(checkpoint)},
                    {"until", isoTimeText(until)},
                    {"remainingMs", remainingMs}};
}

std::string QueuedFindingRing::toJsonText() const { return ulvox::toJsonText(Value(toJson())); }

QueuedFindingRing QueuedFindingRing::parse(const Value& value) {
    const ValueMap* map = value.map();
    if (map == nullptr || !ringRecordVersionOne(*map)) throw FormatError(kInvalidQueuedFindingRing);
    const auto* owner = ringRecordText(*map, "owner");
    const auto* peer = ringRecordText(*map, "peer");
    const auto* fingerprint = ringRecordText(*map, "fingerprint");
    const auto* checkpoint = ringRecordText(*map, "checkpoint");
    const auto* until = ringRecordText(*map, "until");
    const Value* remaining = map->find("remainingMs");
    if (owner == nullptr || peer == nullptr || fingerprint == nullptr || checkpoint == nullptr || until == nullptr ||
        remaining == nullptr || !remaining->isNumber()) {
        throw FormatError(kInvalidQueuedFindingRing);
    }
    checkFindingRingBinding(*owner, *peer, *fingerprint);
    std::int64_t budget = 0;
    if (const std::int64_t* integer = remaining->integer()) {
        budget = *integer;
    } else {
        const double real = *remaining->real();
        if (!std::isfinite(real) || std::trunc(real) != real || real < 0 ||
            real > static_cast<double>(kFindingRingBudgetMs)) {
            throw FormatError(kInvalidFindingRingCheckpoint);
        }
        budget = static_cast<std::int64_t>(real);
    }
    if (budget < 0 || budget > kFindingRingBudgetMs) throw FormatError(kInvalidFindingRingCheckpoint);
    const ProtocolTime from = ringUtcInstant(*checkpoint);
    const ProtocolTime to = ringUtcInstant(*until);
    if (to < from || to - from > milliseconds(kFindingRingBudgetMs)) throw FormatError(kInvalidFindingRingDeadline);
    const Value* control = map->find("control");
    if (control == nullptr) throw FormatError(kInvalidFindingRingControl);
    return QueuedFindingRing{*owner, *peer, *fingerprint, findingRingControl(*control), from, to, budget};
}

// --- FindingRingSource -------------------------------------------------------

ValueMap FindingRingSource::toJson() const {
    return ValueMap{{"version", 1},
                    {"owner", owner},
                    {"peer", peer},
                    {"fingerprint", fingerprint},
                    {"control", Value(control.toJson())}};
}

std::string FindingRingSource::toJsonText() const { return ulvox::toJsonText(Value(toJson())); }

FindingRingSource FindingRingSource::parse(const Value& value, const std::string& owner, const std::string& peer) {
    const ValueMap* map = value.map();
    if (map == nullptr || !ringRecordVersionOne(*map)) throw FormatError(kInvalidFindingSourceCounter);
    const auto* storedOwner = ringRecordText(*map, "owner");
    const auto* storedPeer = ringRecordText(*map, "peer");
    const auto* fingerprint = ringRecordText(*map, "fingerprint");
    auto control = ringRecordControl(map->find("control"));
    if (storedOwner == nullptr || *storedOwner != owner || storedPeer == nullptr || *storedPeer != peer ||
        fingerprint == nullptr || !control || !findingRingCommand(control->method()) || !validFindingKey(owner) ||
        !validFindingKey(*fingerprint) || !validFindingPeer(peer)) {
        throw FormatError(kInvalidFindingSourceCounter);
    }
    return FindingRingSource{owner, peer, *fingerprint, std::move(*control)};
}

}  // namespace ulvox::finding
