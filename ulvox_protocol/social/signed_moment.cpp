/*
 * Builds, signs, parses and checks moment packets. publish() and withdraw() each assemble a
 * content map and pass it to signMoment(), which encodes it, signs the labelled bytes and runs the
 * result through parse(). parse() checks just the outer shape and size; the signature and the
 * content's meaning are checked in read(), which needs the expected author and audience.
 * withdraw() reads the publication first and then signs a digest of its content bytes. The
 * caller's check is asked again around the signing and verifying steps, so work that has become
 * stale ends in an exception instead of a result.
 */
#include "ulvox_protocol/social/signed_moment.h"

#include <memory>
#include <span>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

namespace {

constexpr const char* kSignatureLabel = "ulvox/moment/content/v1";
constexpr std::size_t kMaxPeerIdUnits = 128;
constexpr std::size_t kMaxGroupIdUnits = 64;
constexpr std::int64_t kLargestWhole = 9007199254740991;  // 2^53 - 1
constexpr std::size_t kDigestBytes = 32;

// An empty function counts as a no, just like a false answer or an exception, so a caller cannot
// skip the check by leaving it out.
void requireMomentCurrent(const SignedMoment::Current& current) {
    bool holds = false;
    try {
        holds = current && current();
    } catch (...) {
        holds = false;
    }
    if (!holds) throw MomentOperationCancelled();
}

// Packs a list of one id for the validation that packing brings; the packed bytes are dropped and
// a malformed id surfaces as the exception from pack().
void checkMomentId(const std::string& id) { (void)InventoryIds::pack(std::span<const std::string>(&id, 1)); }

// A number without fractional part in 0 to 2^53 - 1, else none.
std::optional<std::int64_t> momentWholeNumber(const Value* value) {
    if (!value) return std::nullopt;
    if (const auto* integer = value->integer()) {
        if (*integer < 0 || *integer > kLargestWhole) return std::nullopt;
        return *integer;
    }
    if (const auto* real = value->real()) {
        // The negated comparison also rejects NaN, for which every ordering test is false. The
        // range has to be settled before the cast below, since converting a double that does not
        // fit the integer type is undefined behaviour.
        if (!(*real >= 0.0) || *real > static_cast<double>(kLargestWhole)) return std::nullopt;
        const auto whole = static_cast<std::int64_t>(*real);
        // Casting cuts off the fraction, so 2.5 becomes 2, compares unequal as 2.0 and is refused,
        // while 2.0 passes as 2.
        if (static_cast<double>(whole) != *real) return std::nullopt;
        return whole;
    }
    return std::nullopt;
}

struct MomentKeyPair {
    std::string signing;
    std::string recipient;
    bool operator==(const MomentKeyPair&) const = default;
};

// Yields nothing unless both keys are present as text. Two empty results compare equal, so callers
// must test for presence as well as equality; otherwise two identities without keys would count as
// a match.
std::optional<MomentKeyPair> momentKeysOf(const std::optional<ValueMap>& identity) {
    if (!identity) return std::nullopt;
    const auto* signing = identity->get("signing").text();
    const auto* recipient = identity->get("recipient").text();
    if (!signing || !recipient) return std::nullopt;
    return MomentKeyPair{*signing, *recipient};
}

// The label in front of the content ties the signature to this purpose: a signature over the bare
// content bytes, or under another label, does not verify here. Signing and verifying must both
// build their input through this function.
Bytes momentSignatureInput(const Bytes& content) {
    return CanonicalCbor::encode(Value(Value::List{Value(kSignatureLabel), Value(content)}));
}

std::size_t momentGraphemeClusters(std::string_view text) {
    if (text.empty()) return 0;
    // A break iterator carries a current position and text, so each thread keeps its own and
    // reuses it between calls. A failed creation leaves the pointer empty, and the next call tries
    // again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iterator) {
            iterator.reset();
            throw StateError("Unicode segmentation unavailable");
        }
    }
    // ICU calls do nothing when handed a status that already failed, so the single test after
    // setText() covers the opening of the text too.
    icu::LocalUTextPointer utext(utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    iterator->setText(utext.getAlias(), status);
    if (U_FAILURE(status)) throw StateError("Unicode segmentation failed");
    std::size_t count = 0;
    // first() stands on the boundary at offset 0, so each later boundary closes one cluster. For
    // "ab" next() gives 1, 2 and then DONE, which counts 2.
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

// Lines after CR LF, CR, VT, FF, NEL, LS and PS all count as LF.
std::size_t momentLineCount(std::string_view text) {
    std::size_t lines = 1;
    std::size_t at = 0;
    char32_t previous = 0;
    while (at < text.size()) {
        const char32_t code = nextCodePoint(text, at);
        // In CR LF the CR has already added the line, so the LF after it adds none: "a", CR, LF,
        // "b" is 2 lines. A break at the very end still opens a line, so "a" followed by LF is 2
        // as well.
        const bool lf = code == U'\n' && previous != U'\r';
        if (lf || code == U'\r' || code == 0x0B || code == 0x0C || code == 0x85 || code == 0x2028 || code == 0x2029) {
            ++lines;
        }
        previous = code;
    }
    return lines;
}

// Signs a finished content map for an author whose two keys must equal the signer's. The check and
// the key comparison are both repeated after signing, so a packet is not returned if either
// changed in the meantime. Going through parse() holds a packet made here to the same size and
// shape limits as a received one.
SignedMoment signMoment(const ValueMap& contentMap, const PeerProfile& author, const SignedMoment::Current& current,
                        const MeshIdentity& identity) {
    requireMomentCurrent(current);
    const ValueMap signer = identity.publicKeys();
    const auto signerKeys = momentKeysOf(signer);
    if (!signerKeys || momentKeysOf(author.identity) != signerKeys)
        throw FormatError("Unbound moment signing identity");
    const Bytes content = CanonicalCbor::encode(Value(contentMap));
    // signBytes() answers in base64 text, while the packet carries the raw signature bytes.
    const Bytes signature = base64Decode(identity.signBytes(momentSignatureInput(content)));
    requireMomentCurrent(current);
    if (momentKeysOf(author.identity) != signerKeys) throw FormatError("Moment author changed during signature");
    return SignedMoment::parse(CanonicalCbor::encode(Value(Value::List{Value(content), Value(signature)})));
}

}  // namespace

bool isMomentPeerId(std::string_view id) {
    if (id.empty() || id.find('|') != std::string_view::npos || !isValidUtf8(id)) return false;
    // The limit counts UTF-16 units, not characters: a character outside the basic plane takes
    // two, so 64 such characters fill the 128.
    return utf16Length(id) <= kMaxPeerIdUnits;
}

// --- audience ----------------------------------------------------------------

MomentAudience MomentAudience::contact(std::string id) {
    if (!isMomentPeerId(id)) throw FormatError("Invalid moment contact");
    return MomentAudience{kContact, std::move(id), std::nullopt};
}

MomentAudience MomentAudience::group(std::string id, std::int64_t number) {
    if (id.empty() || !isValidUtf8(id) || utf16Length(id) > kMaxGroupIdUnits ||
        id.find_first_of(":|") != std::string::npos || number < 1 || number > kLargestWhole) {
        throw FormatError("Invalid moment group");
    }
    return MomentAudience{kGroup, std::move(id), number};
}

MomentAudience MomentAudience::fromWire(const Value& value) {
    constexpr const char* kInvalid = "Invalid moment audience";
    const auto* items = value.list();
    if (!items || items->size() < 2 || !(*items)[1].text()) throw FormatError(kInvalid);
    const auto kindNumber = momentWholeNumber(&(*items)[0]);
    // The item count must fit the kind exactly: a contact with a third item or a group without its
    // number falls through to the error at the end.
    if (kindNumber == kContact && items->size() == 2) return contact(*(*items)[1].text());
    if (kindNumber == kGroup && items->size() == 3) {
        if (const auto number = momentWholeNumber(&(*items)[2])) return group(*(*items)[1].text(), *number);
    }
    throw FormatError(kInvalid);
}

Value MomentAudience::toWire() const {
    if (kind == kGroup) return Value(Value::List{Value(kind), Value(id), Value(groupNumber.value_or(0))});
    return Value(Value::List{Value(kind), Value(id)});
}

// --- lifetime ----------------------------------------------------------------

MomentLifetime MomentLifetime::receive(ProtocolTime now, std::chrono::microseconds remaining,
                                       std::optional<ProtocolTime> earlier) {
    // Checked before the addition, so the sum below lies at most 24 hours after now.
    if (remaining < std::chrono::microseconds(1) || remaining > kLongest) {
        throw FormatError("Invalid remaining moment lifetime");
    }
    ProtocolTime deadline = now + remaining;
    // An earlier deadline can shorten the lifetime but not extend it. With 2 hours remaining at
    // 10:00 and an earlier deadline of 11:00 the result is 11:00; with 13:00 it is 12:00.
    if (earlier && *earlier < deadline) deadline = *earlier;
    return MomentLifetime{deadline};
}

// --- packet ------------------------------------------------------------------

SignedMoment::SignedMoment(Bytes bytes, Bytes content, Bytes signature)
    : m_bytes(std::move(bytes)), m_content(std::move(content)), m_signature(std::move(signature)) {}

SignedMoment SignedMoment::parse(ByteView bytes) {
    constexpr const char* kInvalid = "Invalid signed moment";
    // The size is tested before the bytes are copied or decoded, so an oversized packet costs no
    // further work.
    if (bytes.size() > kMaxPacketBytes) throw FormatError("Moment packet too large");
    Bytes copy(bytes.begin(), bytes.end());
    const Value value = CanonicalCbor::decode(copy);
    const auto* items = value.list();
    if (!items || items->size() != 2) throw FormatError(kInvalid);
    const auto* content = (*items)[0].bytes();
    const auto* signature = (*items)[1].bytes();
    if (!content || !signature || signature->size() != kSignatureBytes) throw FormatError(kInvalid);
    // Content and signature are kept as the exact bytes received. Verification and the digest work
    // on them directly, without encoding the map again.
    return SignedMoment(std::move(copy), *content, *signature);
}

// Covers the content alone, without signature or outer list. A withdrawal names its publication by
// this same hash.
std::string SignedMoment::digest() const { return hexEncode(crypto::sha256(m_content)); }

bool SignedMoment::validText(std::string_view text) {
    // UTF-8 validity comes first because the later counts walk the text by code point. The cheap
    // length limits then bound what the grapheme segmentation has to process.
    if (!isValidUtf8(text)) return false;
    // Both limits matter although the numbers are equal: 1025 letters of two bytes each are 1025
    // units but 2050 bytes, and are refused.
    if (utf16Length(text) > kMaxTextUnits || text.size() > kMaxTextBytes) return false;
    if (isBlankText(text)) return false;
    if (momentGraphemeClusters(text) > kMaxTextGraphemes) return false;
    return momentLineCount(text) <= kMaxTextLines;
}

SignedMoment SignedMoment::publish(const MomentAudience& audience, const PeerProfile& author, const Current& current,
                                   const MeshIdentity& identity, const std::string& text, const std::string& id) {
    checkMomentId(id);
    if (!isMomentPeerId(author.id)) throw FormatError("Invalid moment author");
    if (audience.kind == MomentAudience::kContact && audience.id == author.id) {
        throw FormatError("Invalid moment author");
    }
    const ValueMap content{{Value(0), Value(kFormatVersion)},
                           {Value(1), Value(static_cast<std::int64_t>(MomentOperation::publication))},
                           {Value(2), Value(id)},
                           {Value(3), Value(author.id)},
                           {Value(4), audience.toWire()},
                           {Value(5), Value(text)}};
    return signMoment(content, author, current, identity);
}

SignedMoment SignedMoment::withdraw(const MomentAudience& audience, const PeerProfile& author, const Current& current,
                                    const MeshIdentity& identity, const SignedMoment& packet) {
    requireMomentCurrent(current);
    // Reading first proves that the packet verifies for this author and audience; id and author
    // are then taken from the verified content.
    const MomentContent read = packet.read(audience, author, current);
    if (read.operation != MomentOperation::publication) throw FormatError("Only a publication can be withdrawn");
    // Key 5 holds the raw 32-byte hash here, where a publication has its text. read() returns it
    // in hex, in the form digest() gives for the withdrawn publication.
    const ValueMap content{
        {Value(0), Value(kFormatVersion)}, {Value(1), Value(static_cast<std::int64_t>(MomentOperation::withdrawal))},
        {Value(2), Value(read.id)},        {Value(3), Value(read.author)},
        {Value(4), audience.toWire()},     {Value(5), Value(crypto::sha256(packet.m_content))}};
    return signMoment(content, author, current, identity);
}

// The order of the checks decides which error the caller sees. The signature comes before any
// decoding of the content, then the author, the version, the audience, the operation and the id,
// and last the body that belongs to the operation.
MomentContent SignedMoment::read(const MomentAudience& audience, const PeerProfile& author,
                                 const Current& current) const {
    constexpr const char* kInvalidContent = "Invalid moment content";
    constexpr const char* kUpdateRequired = "Moment update required";
    requireMomentCurrent(current);
    // The keys are copied before the check and compared after it, so keys
    // that changed meanwhile never vouch for the packet.
    const auto keys = momentKeysOf(author.identity);
    bool verified = false;
    if (isMomentPeerId(author.id) && author.identity && keys) {
        const ValueMap copy = *author.identity;
        verified = MeshIdentity::verifyBytes(momentSignatureInput(m_content), base64Encode(m_signature), copy) &&
                   momentKeysOf(author.identity) == keys;
    }
    if (!verified) throw FormatError("Invalid moment signature");
    requireMomentCurrent(current);

    const Value decoded = CanonicalCbor::decode(m_content);
    const auto* map = decoded.map();
    if (!map) throw FormatError(kInvalidContent);
    const auto* authorId = map->find(Value(3)) ? map->find(Value(3))->text() : nullptr;
    if (!authorId || *authorId != author.id) throw FormatError(kInvalidContent);
    const auto version = momentWholeNumber(map->find(Value(0)));
    // A missing or zero version is malformed content, whereas 2 or more is a well-formed packet of
    // a format not handled here and asks for an update instead.
    if (!version || *version < 1) throw FormatError(kInvalidContent);
    if (*version != kFormatVersion) throw UnsupportedError(kUpdateRequired);
    const Value* audienceWire = map->find(Value(4));
    // The audience is signed with the content, so a packet made for one contact fails here when it
    // is read for another, even though its signature is valid.
    if (!audienceWire || MomentAudience::fromWire(*audienceWire) != audience) {
        throw FormatError("Moment audience changed");
    }
    const auto operation = momentWholeNumber(map->find(Value(1)));
    if (!operation) throw FormatError("Invalid moment operation");
    // Unknown numbers must stop here, because the cast to MomentOperation further down relies on 0
    // or 1.
    if (*operation != 0 && *operation != 1) throw UnsupportedError(kUpdateRequired);
    const Value* idValue = map->find(Value(2));
    if (!idValue || !idValue->text()) throw FormatError("Invalid moment reference");
    // Mirrors the rule in publish(): an author cannot be the contact of their own moment.
    if (audience.kind == MomentAudience::kContact && audience.id == author.id) {
        throw FormatError("Invalid moment reference");
    }
    checkMomentId(*idValue->text());

    MomentContent result;
    result.operation = static_cast<MomentOperation>(*operation);
    result.id = *idValue->text();
    result.author = author.id;
    result.audience = audience;
    const Value* body = map->find(Value(5));
    if (result.operation == MomentOperation::withdrawal) {
        if (!body || !body->bytes() || body->bytes()->size() != kDigestBytes) {
            throw FormatError("Invalid moment withdrawal");
        }
        result.withdrawnDigest = hexEncode(*body->bytes());
    } else {
        if (!body || !body->text() || !validText(*body->text())) throw FormatError("Invalid moment text");
        result.text = *body->text();
    }
    // Asked a last time, so content is not handed out if the caller's check turned false during
    // the decoding.
    requireMomentCurrent(current);
    result.digest = digest();
    return result;
}

}  // namespace ulvox
