/*
 * Checks, advances and serialises the journal of one contact introduction. Fresh fields, advance,
 * withdraw and restore all go through the one constructor, so a new rule belongs there. encode
 * renders JSON with markers in place of the secrets, then splices their base64 into a wipeable
 * buffer. restore parses such a text, builds a record and demands that encode gives the same bytes
 * again. A change to the keys, their order or the wire form of packets therefore makes stored
 * journals unreadable unless restore handles the old form too.
 */
#include "ulvox_protocol/introductions/contact_introduction_record.h"

#include <cstring>
#include <set>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidRecord = "Invalid introduction record";
constexpr const char* kSlotChanged = "Introduction packet changes journal slot";
constexpr const char* kNotCanonical = "Introduction packet no longer canonical";
// restore accepts this number alone, so raising it shuts out journals stored before, unless
// restore learns to read both.
constexpr std::int64_t kJournalVersion = 1;
// Each list holds at most one packet per role and phase.
constexpr std::size_t kMaxPacketsPerList = 2 * kIntroductionPhaseCount;

[[noreturn]] void invalidRecord() { throw FormatError(kInvalidRecord); }

std::int64_t microsSinceEpoch(ProtocolTime time) { return time.time_since_epoch().count(); }

// The longest span that passes is exactly kMaxLifetime, 86,400,000,000 microseconds; one
// microsecond more fails, and so does an empty span.
bool lifetimeFits(ProtocolTime opened, ProtocolTime expires) {
    if (expires <= opened) return false;
    // The difference of two instants can pass the 64-bit range; in unsigned
    // arithmetic it is exact once expires is known to be later.
    const auto difference =
        static_cast<std::uint64_t>(microsSinceEpoch(expires)) - static_cast<std::uint64_t>(microsSinceEpoch(opened));
    return difference <= static_cast<std::uint64_t>(ContactIntroductionRecord::kMaxLifetime.count());
}

// Each list may hold only packets of this introduction, with no two for the same role and phase.
// The constructor calls this once per list, so one slot may be filled in both received and
// reserved. A record without a role takes packets of both participants.
void checkPackets(const IntroductionRecordFields& fields, const std::vector<ContactIntroduction>& packets) {
    std::set<std::pair<IntroductionRole, IntroductionPhase>> slots;
    for (const auto& packet : packets) {
        const bool roleFits = !fields.role || packet.role() == *fields.role;
        if (packet.uid() != fields.id || !roleFits || !slots.emplace(packet.role(), packet.phase()).second) {
            throw FormatError(kSlotChanged);
        }
    }
}

std::string packetText(const ContactIntroduction& packet) {
    return base64Encode(ContactIntroductionRecord::encodePacket(packet));
}

Value packetList(const std::vector<ContactIntroduction>& packets) {
    ValueList texts;
    texts.reserve(packets.size());
    for (const auto& packet : packets) texts.emplace_back(packetText(packet));
    return Value(std::move(texts));
}

std::vector<ContactIntroduction> readPackets(const Value& value) {
    const auto* texts = value.list();
    if (texts == nullptr) invalidRecord();
    if (texts->size() > kMaxPacketsPerList) throw FormatError(kSlotChanged);
    std::vector<ContactIntroduction> packets;
    packets.reserve(texts->size());
    for (const auto& item : *texts) {
        const auto* text = item.text();
        if (text == nullptr) invalidRecord();
        auto packet = ContactIntroduction::parse(CanonicalCbor::decode(base64Decode(*text)));
        // The packet must encode back to the very text it came from, so another spelling of its
        // base64 or CBOR is refused even if it decodes.
        if (!packet || packetText(*packet) != *text) throw FormatError(kNotCanonical);
        packets.push_back(std::move(*packet));
    }
    return packets;
}

// count must equal the number of enumerators, since the cast itself checks nothing: with a count
// of 4, index 3 becomes completed and 4 is refused. A new enumerator means raising the count that
// restore passes.
template <typename Enum>
Enum readIndex(const Value& value, int count) {
    const auto* index = value.integer();
    if (index == nullptr || *index < 0 || *index >= count) invalidRecord();
    return static_cast<Enum>(*index);
}

std::optional<std::string> readOptionalText(const Value& value) {
    if (value.isNull()) return std::nullopt;
    const auto* text = value.text();
    if (text == nullptr) invalidRecord();
    return *text;
}

// Decodes a stored secret and wipes its text in the parsed tree.
IntroductionSecret readSecret(Value& value) {
    if (value.isNull()) return nullptr;
    auto* text = value.text();
    if (text == nullptr) invalidRecord();
    auto secret = tryBase64DecodeSecret(*text);
    // Wiped before the result is looked at, so a text that fails to decode leaves no copy in the
    // tree either.
    wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
    if (!secret) invalidRecord();
    return std::make_shared<const SecretBytes>(std::move(*secret));
}

// Puts only a marker in the JSON tree, because the skeleton text made from it is an ordinary
// string that is not wiped.
Value secretSlot(const IntroductionSecret& secret, std::string_view placeholder) {
    return secret ? Value(placeholder) : Value(nullptr);
}

IntroductionSecret copySecret(const IntroductionSecret& secret) {
    return secret ? std::make_shared<const SecretBytes>(secret->view()) : nullptr;
}

}  // namespace

// One second after the epoch with status ended gives [1000000,3]. Reordering IntroductionStatus
// would change what stored entries mean.
std::string IntroductionPresentation::encode() const {
    return toJsonText(Value(ValueList{microsSinceEpoch(opened), static_cast<std::int64_t>(status)}));
}

IntroductionPresentation IntroductionPresentation::parse(std::string_view peer, std::string_view text) {
    constexpr const char* kInvalid = "Invalid presentation history";
    if (!ContactIntroduction::validPeer(peer)) throw FormatError(kInvalid);
    Value value;
    try {
        value = parseJson(text);
    } catch (const FormatError&) {
        // The entry is refused as a whole, whatever the JSON reader found.
        throw FormatError(kInvalid);
    }
    const auto* items = value.list();
    if (items == nullptr || items->size() != 2) throw FormatError(kInvalid);
    const auto* opened = (*items)[0].integer();
    const auto* status = (*items)[1].integer();
    if (opened == nullptr || status == nullptr || (*status != 2 && *status != 3)) throw FormatError(kInvalid);
    return {ProtocolTime(std::chrono::microseconds(*opened)), static_cast<IntroductionStatus>(*status)};
}

// Moves the fields in first and checks them in place, so lookups such as introduction() already
// work during the checks. Only the resulting state is judged, not the step that led to it.
ContactIntroductionRecord::ContactIntroductionRecord(IntroductionRecordFields fields) : m_fields(std::move(fields)) {
    auto& f = m_fields;
    f.seed = copySecret(f.seed);
    f.recognition = copySecret(f.recognition);
    if (!InventoryIds::isValid(f.id) || !lifetimeFits(f.opened, f.expires)) invalidRecord();
    const bool withdrawn = f.decision == IntroductionDecision::withdrawn;
    // The presenter names both participants even after withdrawing. A participant names the
    // presenter alone, and nobody once withdrawn; withdraw fills the contacts to match.
    const std::size_t contactCount = !f.role ? 2 : withdrawn ? 0 : 1;
    if (f.contacts.size() != contactCount) invalidRecord();
    if (f.contacts.size() == 2 &&
        (f.contacts[0].id == f.contacts[1].id || f.contacts[0].fingerprint == f.contacts[1].fingerprint)) {
        invalidRecord();
    }
    for (const auto& contact : f.contacts) {
        if (!ContactIntroduction::validPeer(contact.id) || !isIntroductionFingerprint(contact.fingerprint)) {
            invalidRecord();
        }
    }
    if ((f.otherName && !ContactIntroduction::validName(*f.otherName)) ||
        (f.note && !ContactIntroduction::validNote(*f.note))) {
        invalidRecord();
    }
    // A withdrawn record keeps no name, note or packets. It cannot keep a secret either, as the
    // next two checks tie the seed to accepted and the recognition key to completed; for the same
    // reason the two secrets never occur together.
    if (withdrawn && (f.otherName || f.note || !f.received.empty() || !f.reserved.empty())) invalidRecord();
    if (f.seed && (f.seed->size() != kSecretBytes || !f.role || f.decision != IntroductionDecision::accepted)) {
        invalidRecord();
    }
    // The key needs both an activate packet and a reveal with an opening in the received list. An
    // advance that sets the key must bring whichever of them is not stored yet.
    if (f.recognition &&
        (f.recognition->size() != kSecretBytes || !f.role || f.decision != IntroductionDecision::completed ||
         incoming(*f.role, IntroductionPhase::activate) == nullptr || introduction() == nullptr)) {
        invalidRecord();
    }
    checkPackets(f, f.received);
    checkPackets(f, f.reserved);
}

// Returns the first match, the only one in a checked list, or null. The pointer leads into the
// list and holds only while that list lives unchanged.
const ContactIntroduction* ContactIntroductionRecord::packet(const std::vector<ContactIntroduction>& list,
                                                             IntroductionRole role, IntroductionPhase phase) {
    for (const auto& candidate : list) {
        if (candidate.role() == role && candidate.phase() == phase) return &candidate;
    }
    return nullptr;
}

const ContactIntroduction* ContactIntroductionRecord::incoming(IntroductionRole role, IntroductionPhase phase) const {
    return packet(m_fields.received, role, phase);
}

const ContactIntroduction* ContactIntroductionRecord::outgoing(IntroductionRole role, IntroductionPhase phase) const {
    return packet(m_fields.reserved, role, phase);
}

const IntroductionOpening* ContactIntroductionRecord::introduction() const {
    if (!m_fields.role) return nullptr;
    const auto* reveal = incoming(*m_fields.role, IntroductionPhase::reveal);
    return reveal != nullptr ? reveal->opening() : nullptr;
}

Bytes ContactIntroductionRecord::encodePacket(const ContactIntroduction& packet) {
    return CanonicalCbor::encode(Value(packet.toWire()));
}

SecretBytes ContactIntroductionRecord::encode() const {
    const auto& f = m_fields;
    ValueList contacts;
    contacts.reserve(f.contacts.size());
    // The id is written first although the struct holds the fingerprint first; restore swaps them
    // back.
    for (const auto& contact : f.contacts) contacts.emplace_back(ValueList{contact.id, contact.fingerprint});
    // The secrets stand in the text as placeholders that cannot occur in
    // JSON text otherwise ("\u0001" inside a string is always escaped), and
    // are written straight into the secure buffer.
    constexpr std::string_view kSeedMark = "\x01seed";
    constexpr std::string_view kRecognitionMark = "\x01recognition";
    ValueMap journal;
    journal.reserve(12);
    // restore compares bytes, so the order of these calls is part of the stored format.
    journal.append("version", kJournalVersion);
    journal.append("role", f.role ? Value(static_cast<std::int64_t>(*f.role)) : Value(nullptr));
    journal.append("opened", microsSinceEpoch(f.opened));
    journal.append("expires", microsSinceEpoch(f.expires));
    journal.append("contacts", std::move(contacts));
    journal.append("decision", static_cast<std::int64_t>(f.decision));
    journal.append("name", f.otherName ? Value(*f.otherName) : Value(nullptr));
    journal.append("note", f.note ? Value(*f.note) : Value(nullptr));
    journal.append("seed", secretSlot(f.seed, kSeedMark));
    journal.append("recognition", secretSlot(f.recognition, kRecognitionMark));
    journal.append("received", packetList(f.received));
    journal.append("reserved", packetList(f.reserved));
    const std::string skeleton = toJsonText(Value(std::move(journal)));

    // Only the base64 texts of packets follow the two slots, so the last
    // occurrence of each slot is the slot itself, whatever a name or a note
    // holds.
    const SecretBytes seed = f.seed ? base64EncodeSecret(f.seed->view()) : SecretBytes();
    const SecretBytes recognition = f.recognition ? base64EncodeSecret(f.recognition->view()) : SecretBytes();
    struct Slot {
        std::size_t at = std::string::npos;
        std::size_t length = 0;
        const SecretBytes* secret = nullptr;
    };
    // Finds a marker's place in the skeleton. The JSON text spells the control character as six
    // characters, so the token is built with that spelling. The result points to the secret, which
    // has to outlive it.
    const auto slot = [&](std::string_view key, std::string_view mark, const SecretBytes& secret) {
        // Appended piece by piece: GCC 12 at -O3 reports a false overflow for
        // the same text built with operator+.
        std::string token;
        token.reserve(key.size() + mark.size() + 12);
        token.append("\"").append(key).append("\":\"\\u0001").append(mark).append("\"");
        const auto found = skeleton.rfind(token);
        if (found == std::string::npos) return Slot{};
        // Covers the opening quote, the key and the three characters after it. For seed the prefix
        // is 8 and the token 19 long, which leaves a length of 10: the marker without its quotes.
        const std::size_t prefix = key.size() + 4;
        return Slot{found + prefix, token.size() - prefix - 1, &secret};
    };
    // The slots must stand in the order of their keys in the text, because the copy loop below
    // only moves forward. substr drops the raw control character, which the token spells out
    // itself.
    const Slot slots[2] = {f.seed ? slot("seed", kSeedMark.substr(1), seed) : Slot{},
                           f.recognition ? slot("recognition", kRecognitionMark.substr(1), recognition) : Slot{}};
    std::size_t size = skeleton.size();
    for (const auto& s : slots) {
        // A 32-byte seed has 44 base64 characters, so replacing its 10-character marker adds 34.
        if (s.secret != nullptr) size = size - s.length + s.secret->size();
    }
    SecretBytes text(size);
    std::size_t written = 0;
    std::size_t read = 0;
    // Checks no bounds: the pieces have to add up to exactly the size computed above.
    const auto copy = [&](const void* from, std::size_t length) {
        std::memcpy(text.data() + written, from, length);
        written += length;
    };
    for (const auto& s : slots) {
        if (s.secret == nullptr) continue;
        copy(skeleton.data() + read, s.at - read);
        copy(s.secret->data(), s.secret->size());
        read = s.at + s.length;
    }
    copy(skeleton.data() + read, skeleton.size() - read);
    return text;
}

// Some checks here are loose, such as the one that lets a contact pair have extra elements. The
// comparison at the end catches these, along with unknown keys, another key order and added white
// space, so it must stay.
ContactIntroductionRecord ContactIntroductionRecord::restore(std::string_view id, std::string_view text) {
    Value parsed = parseJson(text);
    auto* map = parsed.map();
    if (map == nullptr) invalidRecord();
    for (const auto& [key, value] : *map) {
        if (!key.isText()) invalidRecord();
    }
    if (map->get("version") != Value(kJournalVersion)) throw FormatError("Unknown introduction journal version");

    IntroductionRecordFields fields;
    fields.id = std::string(id);
    const auto& role = map->get("role");
    if (!role.isNull()) fields.role = readIndex<IntroductionRole>(role, 2);
    const auto* opened = map->get("opened").integer();
    const auto* expires = map->get("expires").integer();
    if (opened == nullptr || expires == nullptr) invalidRecord();
    fields.opened = ProtocolTime(std::chrono::microseconds(*opened));
    fields.expires = ProtocolTime(std::chrono::microseconds(*expires));
    const auto* contacts = map->get("contacts").list();
    if (contacts == nullptr || contacts->size() > 2) invalidRecord();
    for (const auto& entry : *contacts) {
        const auto* pair = entry.list();
        if (pair == nullptr || pair->size() < 2 || !(*pair)[0].isText() || !(*pair)[1].isText()) invalidRecord();
        fields.contacts.push_back({*(*pair)[1].text(), *(*pair)[0].text()});
    }
    fields.decision = readIndex<IntroductionDecision>(map->get("decision"), 4);
    fields.otherName = readOptionalText(map->get("name"));
    fields.note = readOptionalText(map->get("note"));
    Value none;
    auto* seed = map->find("seed");
    auto* recognition = map->find("recognition");
    // readSecret wipes the text in place, so it needs the tree's own value, not a copy. A missing
    // key is read from none, yet cannot pass the final comparison, because encode writes both keys
    // every time.
    fields.seed = readSecret(seed != nullptr ? *seed : none);
    fields.recognition = readSecret(recognition != nullptr ? *recognition : none);
    fields.received = readPackets(map->get("received"));
    fields.reserved = readPackets(map->get("reserved"));

    ContactIntroductionRecord record(std::move(fields));
    const SecretBytes again = record.encode();
    if (!sameBytes(again.view(), asBytes(text))) throw FormatError("Unexpected introduction journal fields");
    return record;
}

// Starts from empty fields, so the name, note, packets and secrets fall away without being listed,
// and a field added later is dropped too unless it is copied here.
ContactIntroductionRecord ContactIntroductionRecord::withdraw() const {
    IntroductionRecordFields fields;
    fields.id = m_fields.id;
    fields.role = m_fields.role;
    fields.opened = m_fields.opened;
    fields.expires = m_fields.expires;
    fields.decision = IntroductionDecision::withdrawn;
    if (!m_fields.role) fields.contacts = m_fields.contacts;
    return ContactIntroductionRecord(std::move(fields));
}

// Works on a copy, so this record stays as it is even when the constructor refuses the result, for
// example for a second packet in a taken slot. Setting next to withdrawn fails on a participant's
// record that still has its contact; withdraw is the way to that state.
ContactIntroductionRecord ContactIntroductionRecord::advance(IntroductionAdvance step) const {
    IntroductionRecordFields fields = m_fields;
    if (step.next) fields.decision = *step.next;
    if (step.next == IntroductionDecision::completed) {
        // The constructor allows a seed only with accepted, so completing has to drop it; an
        // acceptingSeed in the same step is ignored.
        fields.seed = nullptr;
    } else if (step.acceptingSeed) {
        fields.seed = std::move(step.acceptingSeed);
    }
    if (step.recognition) fields.recognition = std::move(step.recognition);
    if (step.incoming) fields.received.push_back(std::move(*step.incoming));
    for (auto& packet : step.outgoing) fields.reserved.push_back(std::move(packet));
    return ContactIntroductionRecord(std::move(fields));
}

}  // namespace ulvox
