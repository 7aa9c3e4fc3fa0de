// Live talkie signals: shape rules, canonical writer and reader.
#include "ulvox_protocol/media/talkie_live_signal.h"

#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

// Turns live talkie signals into canonical CBOR and back, refusing any whose fields don't fit
// their method. The constructor holds the shape rules, so local and received signals pass the same
// checks and no invalid object comes into being. The reader checks size and field types, builds
// the signal through that constructor, then writes it again and demands the same bytes. Ids are
// held as base64 text in memory but travel as raw bytes.
constexpr const char* kInvalidTalkieLiveSignal = "Invalid live talkie signal";
constexpr const char* kTalkieLiveSignalTooLarge = "Live talkie signal too large";

// An absent id counts as invalid, so methods that need one require no separate presence test.
bool validId(const std::optional<std::string>& id) { return id && InventoryIds::isValid(*id); }

bool validMid(const std::string& mid) {
    return !mid.empty() && mid.size() <= 256 &&
           mid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
               std::string::npos;
}

// Gathers the differences of all bytes instead of stopping at the first; only a length mismatch
// returns early.
bool sameBytes(const Bytes& a, ByteView b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t at = 0; at < a.size(); ++at) difference = static_cast<std::uint8_t>(difference | (a[at] ^ b[at]));
    return difference == 0;
}

}  // namespace

TalkieLiveSignal::TalkieLiveSignal(TalkieLiveMethod method, std::optional<std::string> listener,
                                   std::optional<std::string> burst, std::optional<std::string> description,
                                   std::optional<std::string> mid)
    : m_method(method),
      m_listener(std::move(listener)),
      m_burst(std::move(burst)),
      m_description(std::move(description)),
      m_mid(std::move(mid)) {
    // Starts as false, so a method value outside the enumerators matches no case and is refused.
    // The tests read the members because the parameters have already been moved from.
    bool valid = false;
    switch (m_method) {
        case TalkieLiveMethod::probe:
            valid = !m_listener && !m_burst && !m_description && !m_mid;
            break;
        case TalkieLiveMethod::listen:
        case TalkieLiveMethod::withdraw:
            valid = validId(m_listener) && !m_burst && !m_description && !m_mid;
            break;
        case TalkieLiveMethod::offer:
        case TalkieLiveMethod::answer:
            // The offering side sends, so an offer must be "a=sendonly" and an answer
            // "a=recvonly". The last argument rules out video.
            valid = validId(m_listener) && validId(m_burst) && m_description && !m_mid &&
                    LocalMonitorVideoPolicy::accepts(*m_description, m_method == TalkieLiveMethod::offer, false);
            break;
        case TalkieLiveMethod::candidate:
            // The media section id is optional here, but one that is present must be well formed.
            // Local mDNS names are allowed in the candidate, as numericAddressesOnly keeps its
            // default of false.
            valid = validId(m_listener) && validId(m_burst) && m_description && (!m_mid || validMid(*m_mid)) &&
                    LocalMediaPolicy::acceptsCandidate(*m_description);
            break;
        case TalkieLiveMethod::end:
            valid = validId(m_listener) && validId(m_burst) && !m_description && !m_mid;
            break;
    }
    if (!valid) throw FormatError(kInvalidTalkieLiveSignal);
}

Bytes TalkieLiveSignal::toWire() const {
    // Decodes an id to its raw bytes. An absent field becomes null instead of being dropped, so
    // the array always has six items in fixed positions.
    const auto id = [](const std::optional<std::string>& value) {
        return value ? Value(base64Decode(*value)) : Value();
    };
    const auto text = [](const std::optional<std::string>& value) { return value ? Value(*value) : Value(); };
    Bytes bytes = CanonicalCbor::encode(Value(Value::List{1, static_cast<std::int64_t>(m_method), id(m_listener),
                                                          id(m_burst), text(m_description), text(m_mid)}));
    // The shape rules don't bound the encoded total, so the size can be judged only after
    // encoding.
    if (bytes.size() > kMaxBytes) throw FormatError(kTalkieLiveSignalTooLarge);
    return bytes;
}

TalkieLiveSignal TalkieLiveSignal::parse(ByteView bytes) {
    // Stands before the decoder so that oversized input costs no decoding, and outside the try
    // block so that its own message reaches the caller.
    if (bytes.size() > kMaxBytes) throw FormatError(kTalkieLiveSignalTooLarge);
    try {
        const Value value = CanonicalCbor::decode(bytes);
        const Value::List* items = value.list();
        if (items == nullptr || items->size() != 6) throw FormatError(kInvalidTalkieLiveSignal);
        const Value::List& item = *items;
        const std::int64_t* version = item[0].integer();
        const std::int64_t* method = item[1].integer();
        // Fixes every type before use: the lambdas below dereference bytes() and text() unchecked,
        // and the cast to the enum needs a method from 0 to 6.
        const bool shaped = version != nullptr && *version == 1 && method != nullptr && *method >= 0 &&
                            *method <= 6 && (item[2].isNull() || item[2].isBytes()) &&
                            (item[3].isNull() || item[3].isBytes()) && (item[4].isNull() || item[4].isText()) &&
                            (item[5].isNull() || item[5].isText());
        if (!shaped) throw FormatError(kInvalidTalkieLiveSignal);
        const auto id = [](const Value& v) -> std::optional<std::string> {
            if (v.isNull()) return std::nullopt;
            return base64UrlEncode(*v.bytes(), true);
        };
        const auto text = [](const Value& v) -> std::optional<std::string> {
            if (v.isNull()) return std::nullopt;
            return *v.text();
        };
        TalkieLiveSignal signal(static_cast<TalkieLiveMethod>(*method), id(item[2]), id(item[3]), text(item[4]),
                                text(item[5]));
        // Decoding alone doesn't prove the input was the one canonical form. Writing the signal
        // again and comparing refuses any other encoding of the same fields.
        if (!sameBytes(signal.toWire(), bytes)) throw FormatError(kInvalidTalkieLiveSignal);
        return signal;
    } catch (const Error&) {
        // Gives every Error raised inside the block the same message, whether it came from the
        // decoder, the shape rules or the rewrite.
        throw FormatError(kInvalidTalkieLiveSignal);
    }
}

}  // namespace ulvox
