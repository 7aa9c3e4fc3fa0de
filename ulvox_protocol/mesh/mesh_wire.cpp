#include "ulvox_protocol/mesh/mesh_wire.h"

#include <cmath>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/domain_labels.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/mesh_wire_memos.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {
namespace {

constexpr const char* kMeshWireIncompatible = "Update required: incompatible mesh protocol";
constexpr const char* kMeshWireInvalidEnvelope = "Invalid mesh envelope";
constexpr const char* kMeshWireInvalidBody = "Invalid mesh body";
constexpr const char* kMeshWireInvalidStored = "Invalid stored mesh frame";

// A frame's body is read at every step of its way through a router (each
// copy received from a neighbour, ingress, retention, custody, each flood
// and retry, each link write), and rendering its canonical bytes as JSON and
// parsing that text again each time was a large share of a router's work.
// These memos keep the last answers by their whole input, so a hit answers
// exactly what the work would; only successful answers are kept. Per
// thread, so they need no lock, and bounded in count and in bytes of input.
template <typename Answer>
class RecentMemo {
public:
    static constexpr std::size_t kMaximumEntries = 256;
    static constexpr std::size_t kMaximumInputBytes = 1u << 20;
    static constexpr std::size_t kMaximumEntryBytes = 64u << 10;

    const Answer* find(std::string_view input) {
        const auto found = m_index.find(input);
        if (found == m_index.end()) return nullptr;
        m_entries.splice(m_entries.begin(), m_entries, found->second);
        return &found->second->answer;
    }

    void clear() {
        m_index.clear();
        m_entries.clear();
        m_inputBytes = 0;
    }

    void remember(std::string_view input, const Answer& answer) {
        if (input.size() > kMaximumEntryBytes || m_index.count(input) != 0) return;
        m_entries.push_front(Entry{std::string(input), answer});
        m_index.emplace(std::string_view(m_entries.front().input), m_entries.begin());
        m_inputBytes += input.size();
        while (m_entries.size() > kMaximumEntries || m_inputBytes > kMaximumInputBytes) {
            const Entry& oldest = m_entries.back();
            m_inputBytes -= oldest.input.size();
            m_index.erase(std::string_view(oldest.input));
            m_entries.pop_back();
        }
    }

private:
    struct Entry {
        std::string input;
        Answer answer;
    };
    std::list<Entry> m_entries;
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator> m_index;
    std::size_t m_inputBytes = 0;
};

// Parsed bodies by their JSON text.
RecentMemo<ValueMap>& parsedBodies() {
    thread_local RecentMemo<ValueMap> memo;
    return memo;
}

// Rendered bodies by their canonical bytes.
RecentMemo<std::string>& renderedBodies() {
    thread_local RecentMemo<std::string> memo;
    return memo;
}

std::string_view asKey(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A body JSON can render faithfully: no raw byte strings anywhere, and tags
// only where packing puts them, as the value of an interned key (the codec
// checks that the tag is the one that key packs to). A tag anywhere else
// would render as the same text as an untagged value and make two different
// signed bodies look alike.
bool meshWireRenderable(const Value& value, bool tagAllowed) {
    if (value.isBytes()) return false;
    if (value.isTag()) return tagAllowed;
    if (const auto* list = value.list()) {
        for (const auto& element : *list) {
            if (!meshWireRenderable(element, false)) return false;
        }
        return true;
    }
    if (const auto* map = value.map()) {
        for (const auto& [key, entry] : *map) {
            const auto* id = key.integer();
            const bool interned = id != nullptr && *id >= 0 && *id < BinaryCodec::kInternedKeyCount;
            if (!meshWireRenderable(entry, interned)) return false;
        }
    }
    return true;
}

// Whether parsing the JSON text of `value` gives `value` back exactly: no
// bytes or tags (a tag renders as its content), no reals (left to the parse,
// which alone decides how a real's text reads back), text keys named once in
// each map, and nesting well inside what the parser takes.
bool meshWireJsonFaithful(const Value& value, int depth);

bool meshWireJsonFaithfulMap(const ValueMap& map, int depth) {
    if (depth >= kMaxJsonDepth / 2) return false;
    const auto& entries = map.entries();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (entries[index].first.text() == nullptr) return false;
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (entries[earlier].first == entries[index].first) return false;
        }
        if (!meshWireJsonFaithful(entries[index].second, depth + 1)) return false;
    }
    return true;
}

bool meshWireJsonFaithful(const Value& value, int depth) {
    if (value.isBytes() || value.isTag() || value.real() != nullptr) return false;
    if (const auto* list = value.list()) {
        if (depth >= kMaxJsonDepth / 2) return false;
        for (const auto& element : *list) {
            if (!meshWireJsonFaithful(element, depth + 1)) return false;
        }
        return true;
    }
    if (const auto* map = value.map()) return meshWireJsonFaithfulMap(*map, depth);
    return true;
}

// The JSON text of canonical body bytes: the one rendering every frame's
// "body" comes from. Bytes this device packed itself need no check of their
// tags: packing puts them only where they belong. When `decoded` is given,
// it receives the body map the text was rendered from.
std::string meshWireRenderBodyOnce(ByteView canonical, bool packedHere, ValueMap* decoded = nullptr) {
    if (!packedHere && !meshWireRenderable(CanonicalCbor::decode(canonical), false)) {
        throw FormatError(kMeshWireInvalidBody);
    }
    Value body(BinaryCodec::decodeMap(canonical));
    std::string rendered;
    try {
        rendered = toJsonText(body);
    } catch (const ArgumentError&) {
        throw FormatError(kMeshWireInvalidBody);
    }
    if (decoded != nullptr) *decoded = std::move(*body.map());
    return rendered;
}

// Only renders whose bytes passed the check are remembered, so bytes from a
// peer are never let through on the strength of a render that skipped it.
// A render made here also leaves its body map in the memo of parsed bodies
// when parsing the text would give that very map: the router reads the body
// of a frame it just decoded at once.
std::string meshWireRenderBody(ByteView canonical, bool packedHere = false) {
    auto& memo = renderedBodies();
    if (const std::string* known = memo.find(asKey(canonical))) return *known;
    ValueMap decoded;
    std::string rendered = meshWireRenderBodyOnce(canonical, packedHere, &decoded);
    if (!packedHere) memo.remember(asKey(canonical), rendered);
    if (meshWireJsonFaithfulMap(decoded, 0)) parsedBodies().remember(rendered, decoded);
    return rendered;
}

// JSON can hold every routing value a peer may send alongside the body.
bool meshWireJsonValue(const Value& value) {
    if (value.isBytes() || value.isTag()) return false;
    if (const auto* real = value.real()) return std::isfinite(*real);
    if (const auto* list = value.list()) {
        for (const auto& element : *list) {
            if (!meshWireJsonValue(element)) return false;
        }
    }
    if (const auto* map = value.map()) {
        for (const auto& [key, entry] : *map) {
            if (!meshWireJsonValue(entry)) return false;
        }
    }
    return true;
}

Bytes meshWireCanonicalBody(const ValueMap& frame) {
    const auto* text = frame.get("_canonicalBody").text();
    if (text == nullptr) throw FormatError(kMeshWireInvalidBody);
    auto bytes = tryBase64Decode(*text);
    if (!bytes) throw FormatError(kMeshWireInvalidBody);
    return std::move(*bytes);
}

Bytes meshWireSignatureInput(ByteView canonical) {
    return concat({MeshWire::domain(), canonical});
}

ValueMap meshWireSignCanonical(Bytes canonical, const MeshIdentity& identity) {
    std::string rendered = meshWireRenderBody(canonical, true);
    std::string signature = identity.signBytes(meshWireSignatureInput(canonical));
    return ValueMap{
        {"body", std::move(rendered)},
        {"signature", std::move(signature)},
        {"_canonicalBody", base64Encode(canonical)},
        {"hops", 0},
    };
}

}  // namespace

ByteView MeshWire::domain() { return asBytes(labels::kMeshEnvelope); }

ValueMap MeshWire::sign(std::string_view bodyJson, const MeshIdentity& identity) {
    Value parsed = parseJson(bodyJson);
    const auto* body = parsed.map();
    if (body == nullptr) throw FormatError(kMeshWireInvalidBody);
    return sign(*body, identity);
}

ValueMap MeshWire::sign(const ValueMap& body, const MeshIdentity& identity) {
    return meshWireSignCanonical(BinaryCodec::encodeMap(body), identity);
}

Bytes MeshWire::encode(const ValueMap& frame) {
    std::int64_t type = kEnvelopeType;
    if (const auto* wireType = frame.find("_wireType")) {
        const auto* number = wireType->integer();
        if (number == nullptr || !isEnvelopeType(*number)) throw ArgumentError(kMeshWireInvalidEnvelope);
        type = *number;
    }
    Bytes canonical = meshWireCanonicalBody(frame);
    ValueMap wire;
    wire.reserve(frame.size());
    bool hasBody = false;
    for (const auto& [key, value] : frame) {
        const auto* name = key.text();
        if (name == nullptr || isLocalKey(*name)) continue;
        if (*name == "body") {
            wire.append(key, Value(canonical));
            hasBody = true;
        } else {
            wire.append(key, value);
        }
    }
    if (!hasBody) wire.append(Value("body"), Value(std::move(canonical)));
    return BinaryCodec::frame(static_cast<int>(type), BinaryCodec::encodeMap(wire));
}

ValueMap MeshWire::decode(ByteView bytes) {
    if (!BinaryCodec::isBinary(bytes)) throw FormatError(kMeshWireIncompatible);
    const auto parsed = BinaryCodec::parse(bytes);
    if (!isEnvelopeType(parsed.type)) throw FormatError(kMeshWireInvalidEnvelope);
    ValueMap payload = BinaryCodec::decodeMap(parsed.payload);
    const auto* canonical = payload.get("body").bytes();
    if (canonical == nullptr) throw FormatError(kMeshWireInvalidBody);
    ValueMap frame;
    frame.reserve(payload.size() + 2);
    for (auto& [key, value] : payload) {
        const auto& name = *key.text();
        if (isLocalKey(name)) continue;
        if (name == "body") {
            frame.append(key, Value(meshWireRenderBody(*canonical)));
            continue;
        }
        if (!meshWireJsonValue(value)) throw FormatError(kMeshWireInvalidEnvelope);
        frame.append(std::move(key), std::move(value));
    }
    frame.append(Value("_wireType"), Value(parsed.type));
    frame.append(Value("_canonicalBody"), Value(base64Encode(*canonical)));
    return frame;
}

bool MeshWire::verify(const ValueMap& frame, const ValueMap& publicKeys) noexcept {
    try {
        const auto* body = frame.get("body").text();
        const auto* signature = frame.get("signature").text();
        if (body == nullptr || signature == nullptr) return false;
        const Bytes canonical = meshWireCanonicalBody(frame);
        if (meshWireRenderBody(canonical) != *body) return false;
        return MeshIdentity::verifyBytes(meshWireSignatureInput(canonical), *signature, publicKeys);
    } catch (...) {
        return false;
    }
}

ValueMap MeshWire::restore(std::string_view storedJson) {
    Value parsed = parseJson(storedJson);
    auto* stored = parsed.map();
    if (stored == nullptr) throw FormatError(kMeshWireInvalidStored);
    ValueMap frame = std::move(*stored);
    Bytes wire;
    try {
        wire = encode(frame);
    } catch (const ArgumentError&) {
        throw FormatError(kMeshWireInvalidStored);
    }
    ValueMap normalised = decode(wire);
    for (auto& [key, value] : normalised) frame.set(std::move(key), std::move(value));
    return frame;
}

std::string MeshWire::storedText(const ValueMap& frame) { return toJsonText(Value(frame)); }

ValueMap MeshWire::body(const ValueMap& frame) {
    const auto* text = frame.get("body").text();
    if (text == nullptr) throw FormatError(kMeshWireInvalidBody);
    auto& memo = parsedBodies();
    if (const ValueMap* known = memo.find(*text)) return *known;
    Value parsed = parseJson(*text);
    auto* body = parsed.map();
    if (body == nullptr) throw FormatError(kMeshWireInvalidBody);
    memo.remember(*text, *body);
    return std::move(*body);
}

void forgetRecentMeshBodies() {
    parsedBodies().clear();
    renderedBodies().clear();
}

std::int64_t MeshWire::hopLimit(const ValueMap& frame) {
    const auto* limit = frame.get("hopLimit").integer();
    return limit == nullptr ? kMaximumHops : *limit;
}

}  // namespace ulvox
