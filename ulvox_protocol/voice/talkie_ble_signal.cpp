// Live Bluetooth talkie signals: validity rules, canonical writer and reader.
#include "ulvox_protocol/voice/talkie_ble_signal.h"

#include <utility>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

constexpr const char* kInvalidBleTalkieSignal = "Invalid Bluetooth talkie signal";
constexpr const char* kSignalBound = "Bluetooth talkie signal exceeds its bound";
constexpr const char* kInvalidGrant = "Invalid group talkie grant";
constexpr const char* kInvalidListener = "Invalid group talkie listener";
constexpr const char* kInvalidAudience = "Invalid group talkie audience";
constexpr std::size_t kMaxAudience = 15;
constexpr std::size_t kMaxParticipantLength = 128;
constexpr std::size_t kMaxPacketBytes = 1276;
constexpr std::int64_t kMaxFinishSamples = 160000;
constexpr std::int64_t kMaxLookahead = 65535;

// An absent id fails here, so the methods that need a listener or burst get presence and form
// checked in one call.
bool validId(const std::optional<std::string>& id) { return id && InventoryIds::isValid(*id); }

bool noPayload(const TalkieBleSignalFields& f) {
    return !f.sequence && f.packets.empty() && !f.samples && !f.lookahead48k && !f.digest;
}

// Each method has an exact set of fields: one that is missing, or present without belonging, fails
// the signal. The constructor calls this, so fields from a caller and fields from parse() pass the
// same rules.
bool valid(TalkieBleMethod method, const TalkieBleSignalFields& f) {
    if (f.groupGrant && method != TalkieBleMethod::grant) return false;
    switch (method) {
        case TalkieBleMethod::probe:
            return !f.listener && !f.burst && noPayload(f);
        case TalkieBleMethod::listen:
        case TalkieBleMethod::withdraw:
            return validId(f.listener) && !f.burst && noPayload(f);
        case TalkieBleMethod::request:
        case TalkieBleMethod::grant:
        case TalkieBleMethod::cancel:
        case TalkieBleMethod::busy:
        case TalkieBleMethod::release:
            return validId(f.listener) && validId(f.burst) && noPayload(f);
        case TalkieBleMethod::audio: {
            if (!validId(f.listener) || !validId(f.burst) || !f.sequence || f.samples || f.lookahead48k || f.digest) {
                return false;
            }
            const std::int64_t sequence = *f.sequence;
            const auto count = static_cast<std::int64_t>(f.packets.size());
            if (sequence < 0 || sequence >= TalkieBleSignal::kMaximumPackets) return false;
            // Written as a subtraction so that sequence plus count stays within 529: at sequence
            // 500 at most 29 packets fit. The range check above keeps the right side at 1 or more.
            if (count < 1 || count > TalkieBleSignal::kMaximumPackets - sequence) return false;
            for (const Bytes& packet : f.packets) {
                if (packet.empty() || packet.size() > kMaxPacketBytes) return false;
            }
            return true;
        }
        case TalkieBleMethod::finish: {
            // Here sequence is the turn's total packet count, not the position of a packet, so it
            // runs from 1 to 529 where audio allows 0 to 528.
            if (!validId(f.listener) || !validId(f.burst) || !f.packets.empty() || !f.sequence || !f.samples ||
                !f.lookahead48k || !f.digest || f.digest->size() != 32) {
                return false;
            }
            const std::int64_t sequence = *f.sequence;
            const std::int64_t samples = *f.samples;
            const std::int64_t lookahead = *f.lookahead48k;
            if (sequence < 1 || sequence > TalkieBleSignal::kMaximumPackets) return false;
            if (samples < 1 || samples > kMaxFinishSamples) return false;
            if (lookahead < 0 || lookahead > kMaxLookahead || lookahead % 3 != 0) return false;
            const std::int64_t covered = samples + lookahead / 3;
            const std::int64_t frames = sequence * TalkieBleSignal::kFrameSamples;
            // The packet count must be the smallest that covers the sound and its lookahead. With
            // 1000 samples and a lookahead of 312, covered is 1000 + 104 = 1104, so sequence must
            // be 4: 1280 reaches it, while 3 packets give 960 and 5 leave a whole frame unused.
            return frames >= covered && frames - TalkieBleSignal::kFrameSamples < covered;
        }
    }
    return false;
}

Value optionalId(const std::optional<std::string>& id) { return id ? Value(base64Decode(*id)) : Value(); }

Value optionalInteger(const std::optional<std::int64_t>& value) { return value ? Value(*value) : Value(); }

std::optional<std::string> idOf(const Value& value) {
    if (value.isNull()) return std::nullopt;
    return base64UrlEncode(*value.bytes(), true);
}

std::optional<std::int64_t> integerOf(const Value& value) {
    if (value.isNull()) return std::nullopt;
    return *value.integer();
}

}  // namespace

// Length counts UTF-16 code units, so a character above U+FFFF uses two of the 128. The UTF-8
// check stands before utf16Length and nextCodePoint so that both only meet well-formed text.
bool TalkieGroupGrant::participant(const std::string& id) {
    if (id.empty() || !isValidUtf8(id) || utf16Length(id) > kMaxParticipantLength) return false;
    std::size_t at = 0;
    while (at < id.size()) {
        if (isWhiteSpace(nextCodePoint(id, at))) return false;
    }
    return true;
}

TalkieGroupGrant::TalkieGroupGrant(std::string speaker, std::map<std::string, std::string> audience)
    : m_speaker(std::move(speaker)), m_audience(std::move(audience)) {
    bool fits = participant(m_speaker) && !m_audience.empty() && m_audience.size() <= kMaxAudience &&
                !m_audience.contains(m_speaker);
    for (const auto& [member, listener] : m_audience) {
        fits = fits && participant(member) && InventoryIds::isValid(listener);
    }
    if (!fits) throw FormatError(kInvalidAudience);
}

// Checks the array's shape and the listener lengths, and leaves the rest to the constructor: an
// array with the speaker alone passes here and then fails there as an empty audience. Entry order
// is not checked either; binary() writes map order, so TalkieBleSignal::parse() finds an unsorted
// array when it compares the bytes.
TalkieGroupGrant TalkieGroupGrant::read(const Value& value) {
    const Value::List* items = value.list();
    if (items == nullptr || items->empty() || (*items)[0].text() == nullptr) throw FormatError(kInvalidGrant);
    std::map<std::string, std::string> audience;
    for (std::size_t at = 1; at < items->size(); ++at) {
        const Value::List* entry = (*items)[at].list();
        if (entry == nullptr || entry->size() != 2) throw FormatError(kInvalidListener);
        const std::string* member = (*entry)[0].text();
        const Bytes* listener = (*entry)[1].bytes();
        if (member == nullptr || listener == nullptr || listener->size() != InventoryIds::kIdBytes) {
            throw FormatError(kInvalidListener);
        }
        if (!audience.emplace(*member, base64UrlEncode(*listener, true)).second) throw FormatError(kInvalidListener);
    }
    return TalkieGroupGrant(*(*items)[0].text(), std::move(audience));
}

Value TalkieGroupGrant::binary() const {
    Value::List items{Value(m_speaker)};
    // std::map keeps byte order, which is code-point order; for participant
    // ids of the inventory form that is also code-unit order.
    for (const auto& [member, listener] : m_audience) {
        items.emplace_back(Value::List{Value(member), Value(base64Decode(listener))});
    }
    return Value(std::move(items));
}

TalkieBleSignal::TalkieBleSignal(TalkieBleMethod method, TalkieBleSignalFields fields)
    : m_method(method), m_fields(std::move(fields)) {
    if (!valid(m_method, m_fields)) throw FormatError(kInvalidBleTalkieSignal);
}

Bytes TalkieBleSignal::toWire() const {
    // Stays null without packets, never an empty list, so that each signal has one encoding.
    Value packets;
    if (!m_fields.packets.empty()) {
        Value::List list;
        list.reserve(m_fields.packets.size());
        for (const Bytes& packet : m_fields.packets) list.emplace_back(packet);
        packets = Value(std::move(list));
    }
    Value::List items{Value(std::int64_t{1}),
                      Value(static_cast<std::int64_t>(m_method)),
                      optionalId(m_fields.listener),
                      optionalId(m_fields.burst),
                      optionalInteger(m_fields.sequence),
                      std::move(packets),
                      optionalInteger(m_fields.samples),
                      optionalInteger(m_fields.lookahead48k),
                      m_fields.digest ? Value(*m_fields.digest) : Value()};
    if (m_fields.groupGrant) items.push_back(m_fields.groupGrant->binary());
    Bytes bytes;
    // A signal that passed valid() can still be too big for the codec: 300 packets are within the
    // 529 limit but over the 256 items a list may hold.
    try {
        bytes = CanonicalCbor::encode(Value(std::move(items)));
    } catch (const FormatError&) {
        throw FormatError(kSignalBound);
    }
    // Thirteen packets of 1276 bytes pass the field rules yet come to 16588 bytes before any
    // framing, so the size is checked on the finished encoding.
    if (bytes.size() > kMaxBytes) throw FormatError(kSignalBound);
    return bytes;
}

// Narrows in steps: size, CBOR, shape, field rules, then a byte comparison with the signal's own
// encoding. Each step relies on the ones before it, so the order must stay.
TalkieBleSignal TalkieBleSignal::parse(ByteView bytes) {
    if (bytes.size() > kMaxBytes) throw FormatError(kSignalBound);
    const Value value = CanonicalCbor::decode(bytes);
    const Value::List* items = value.list();
    // Guarantees that indexes 0 to 8 exist before they are read; index 9 is read only when the
    // size is 10.
    if (items == nullptr || items->size() < 9 || items->size() > 10) throw FormatError(kInvalidBleTalkieSignal);
    const Value::List& item = *items;
    const std::int64_t* version = item[0].integer();
    const std::int64_t* method = item[1].integer();
    const auto nullOr = [](const Value& v, bool (Value::*is)() const) { return v.isNull() || (v.*is)(); };
    // The range 0 to 9 makes the later cast land on a declared method, and the type checks let
    // idOf and integerOf dereference without testing.
    const bool shaped = version != nullptr && *version == 1 && method != nullptr && *method >= 0 && *method <= 9 &&
                        nullOr(item[2], &Value::isBytes) && nullOr(item[3], &Value::isBytes) &&
                        nullOr(item[8], &Value::isBytes) && nullOr(item[4], &Value::isInteger) &&
                        nullOr(item[6], &Value::isInteger) && nullOr(item[7], &Value::isInteger) &&
                        (item[5].isNull() || item[5].list() != nullptr);
    if (!shaped) throw FormatError(kInvalidBleTalkieSignal);
    TalkieBleSignalFields fields;
    // An empty list reads like null here. On a probe it would pass the field rules, but toWire()
    // writes null for it and the final comparison refuses the bytes.
    if (const Value::List* packets = item[5].list()) {
        for (const Value& packet : *packets) {
            const Bytes* data = packet.bytes();
            if (data == nullptr) throw FormatError(kInvalidBleTalkieSignal);
            fields.packets.push_back(*data);
        }
    }
    fields.listener = idOf(item[2]);
    fields.burst = idOf(item[3]);
    fields.sequence = integerOf(item[4]);
    fields.samples = integerOf(item[6]);
    fields.lookahead48k = integerOf(item[7]);
    if (!item[8].isNull()) fields.digest = *item[8].bytes();
    if (item.size() == 10) fields.groupGrant = TalkieGroupGrant::read(item[9]);
    TalkieBleSignal signal(static_cast<TalkieBleMethod>(*method), std::move(fields));
    if (!sameBytes(signal.toWire(), bytes)) throw FormatError(kInvalidBleTalkieSignal);
    return signal;
}

namespace {

// UTF-16 code units of a UTF-8 text, for ordering.
std::u16string codeUnits(const std::string& text) {
    std::u16string units;
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t code = nextCodePoint(text, at);
        if (code >= 0x10000) {
            const char32_t rest = code - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (rest >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (rest & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
    }
    return units;
}

}  // namespace

// An empty current function counts as false and retires the floor at its first use. The other two
// are called without a test, so they must hold a target.
TalkieBleFloor::TalkieBleFloor(Allowed allowed, Current current, Clock clock)
    : m_allowed(std::move(allowed)), m_current(std::move(current)), m_clock(std::move(clock)) {}

// Also does the floor's upkeep: it drops a grant that has expired or lost its permission, and
// retires the floor once current answers false, which is why request() and release() call it first
// and then test m_retired. A grant ends exactly at until, not after it.
std::optional<TalkieBleGrant> TalkieBleFloor::active() {
    if (!m_retired && m_current && m_current()) {
        if (!m_active) return std::nullopt;
        if (m_active->until > m_clock() && m_allowed(m_active->speaker, m_active->burst)) return m_active;
        m_active.reset();
        return std::nullopt;
    }
    retire();
    return std::nullopt;
}

// Returns false for a burst already known, without renewing its time, and for a new one when 512
// are held, since live entries are not evicted to make room. Expired entries go first so they do
// not use up that space.
bool TalkieBleFloor::remember(const std::string& speaker, const std::string& burst, std::chrono::microseconds now) {
    std::erase_if(m_remembered, [now](const auto& entry) { return entry.second <= now; });
    auto key = std::make_pair(speaker, burst);
    if (m_remembered.contains(key) || m_remembered.size() >= kMaxRememberedBursts) return false;
    m_remembered.emplace(std::move(key), now + kRememberedTime);
    return true;
}

std::optional<TalkieBleGrant> TalkieBleFloor::request(const std::string& speaker, const std::string& burst) {
    if (!InventoryIds::isValid(burst)) return std::nullopt;
    const auto running = active();
    if (m_retired || !m_allowed(speaker, burst)) return std::nullopt;
    // A repeated request gets the running grant with its first until, so asking again cannot
    // lengthen a turn.
    if (running && running->speaker == speaker && running->burst == burst) return running;
    // Remembered before the holder is looked at: a burst refused while
    // another speaker holds the floor is never granted later either.
    const auto now = m_clock();
    // Kept as its own statement: inside the test below, short-circuiting on running could skip the
    // call and leave the refused burst unrecorded.
    const bool fresh = remember(speaker, burst, now);
    if (!fresh || running) return std::nullopt;
    m_active = TalkieBleGrant{speaker, burst, now + kGrantTime};
    return m_active;
}

bool TalkieBleFloor::release(const std::string& speaker, const std::string& burst) {
    if (!InventoryIds::isValid(burst)) return false;
    const auto running = active();
    if (m_retired || !m_allowed(speaker, burst)) return false;
    if (running && running->speaker == speaker && running->burst == burst) {
        // Only the floor is freed. The burst stays in m_remembered from its request, so releasing
        // it does not let it be granted again.
        m_active.reset();
        return true;
    }
    // A request for this burst that arrives late is refused.
    remember(speaker, burst, m_clock());
    return false;
}

void TalkieBleFloor::retire() {
    m_retired = true;
    m_active.reset();
    m_remembered.clear();
}

// Compares code units, not UTF-8 bytes: U+1F600 starts with D83D and sorts before U+FF5E, though
// its bytes sort after. Equal ids give the same text either way.
std::string TalkieBleFloor::privateAuthority(const std::string& a, const std::string& b) {
    return codeUnits(a) < codeUnits(b) ? a : b;
}

}  // namespace ulvox
