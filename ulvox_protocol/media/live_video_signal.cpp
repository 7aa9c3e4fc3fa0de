// Live video signals and group invitations: shape rules, writer and reader.
#include "ulvox_protocol/media/live_video_signal.h"

#include <utility>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

constexpr const char* kInvalidSignal = "Invalid live video signal";
constexpr const char* kSignalTooLarge = "Live video signal too large";
constexpr const char* kInvalidProof = "Invalid group Watch proof";

// Callers pass identifiers that a constructor in this file has already validated, so decoding
// starts from well-formed text.
Bytes signalIdBytes(const std::string& id) { return base64Decode(id); }

}  // namespace

// Checks the shape only; whether the signature holds is decided in verify, which needs the
// member's profile and the watch context.
LiveVideoGroupProof LiveVideoGroupProof::parse(const Value& wire) {
    const auto* items = wire.list();
    if (!items || items->size() != 2) throw FormatError(kInvalidProof);
    const auto* member = (*items)[0].text();
    const auto* signature = (*items)[1].bytes();
    // The limit counts UTF-16 units, not bytes: 128 two-byte letters pass although they fill 256
    // bytes. The pointer and emptiness tests come first, so nothing absent is read.
    if (!member || member->empty() || utf16Length(*member) > 128 || !signature || signature->size() != 64) {
        throw FormatError(kInvalidProof);
    }
    return LiveVideoGroupProof{*member, *signature};
}

Value LiveVideoGroupProof::wire() const { return Value(Value::List{member, signature}); }

// Both sign and verify use this body, so the order of its items is part of the format. Since
// group, epoch, roster, session, viewer, both aliases and transcript are all included, a proof
// made for one watch does not verify for another.
Bytes LiveVideoGroupProof::body(const std::string& member, const LiveVideoWatchContext& context) {
    return CanonicalCbor::encode(Value(Value::List{"ulvox/group/live-video/watch/v1", member, context.groupId,
                                                   context.epoch, context.rosterDigest, context.session,
                                                   context.viewer, context.hostAlias, context.viewerAlias,
                                                   context.transcript}));
}

LiveVideoGroupProof LiveVideoGroupProof::sign(const std::function<bool()>& current, const PeerProfile& member,
                                              const LiveVideoWatchContext& context, const MeshIdentity& identity) {
    // A proof speaks only for the device that holds the member's keys.
    const bool own = member.identity && member.identity->get("signing") == identity.publicKeys().get("signing");
    // An empty `current` function counts as a retired membership.
    if (!current || !current() || !own) throw StateError(kLiveVideoMembershipRetired);
    Bytes signature = base64Decode(identity.signBytes(body(member.id, context)));
    // Membership can end while the signature is being made; the second question keeps such a proof
    // from leaving.
    if (!current()) throw StateError(kLiveVideoMembershipRetired);
    return LiveVideoGroupProof{member.id, std::move(signature)};
}

bool LiveVideoGroupProof::verify(const std::function<bool()>& current, const PeerProfile& profile,
                                 const LiveVideoWatchContext& context) const {
    // The profile must belong to the member named in the proof, because its keys are the ones the
    // signature is checked against. A profile without an identity offers no keys and is refused.
    if (!current || !current() || profile.id != member || !profile.identity) return false;
    const bool verified =
        MeshIdentity::verifyBytes(body(member, context), base64Encode(signature), *profile.identity);
    // Asks again after the signature check, so a membership that ended meanwhile yields false.
    return verified && current();
}

// Signals built locally and signals read from the wire both pass through here, so an object exists
// only in a shape its method permits. The members are filled first and the checks then read them,
// not the moved-from parameters.
LiveVideoSignal::LiveVideoSignal(std::string session, LiveVideoMethod method, std::string viewer,
                                 std::optional<std::string> description, std::optional<std::int64_t> mediaLine,
                                 std::optional<std::string> mid, std::optional<LiveVideoGroupProof> groupProof)
    : m_session(std::move(session)),
      m_method(method),
      m_viewer(std::move(viewer)),
      m_description(std::move(description)),
      m_mediaLine(mediaLine),
      m_mid(std::move(mid)),
      m_groupProof(std::move(groupProof)) {
    // Session and viewer must be two different identifiers, and only a watch may carry a group
    // proof.
    bool valid = InventoryIds::isValid(m_session) && InventoryIds::isValid(m_viewer) && m_session != m_viewer &&
                 (!m_groupProof || m_method == LiveVideoMethod::watch);
    if (m_groupProof) {
        // Repeats the limits of LiveVideoGroupProof::parse, because a caller can fill the proof's
        // fields directly. UTF-8 validity is tested before the text is measured.
        valid = valid && !m_groupProof->member.empty() && isValidUtf8(m_groupProof->member) &&
                utf16Length(m_groupProof->member) <= 128 && m_groupProof->signature.size() == 64;
    }
    switch (m_method) {
        case LiveVideoMethod::watch:
        case LiveVideoMethod::stop:
            // Watch and stop carry no media fields, so one that is present makes the signal
            // invalid.
            valid = valid && !m_description && !m_mediaLine && !m_mid;
            break;
        case LiveVideoMethod::offer:
        case LiveVideoMethod::answer:
            // `m_description` is tested before it is dereferenced; the short circuit keeps an
            // absent description from being read.
            valid = valid && m_description && !m_mediaLine && !m_mid &&
                    LocalMonitorVideoPolicy::accepts(*m_description, m_method == LiveVideoMethod::offer, true, true);
            break;
        case LiveVideoMethod::candidate:
            // A candidate needs its text and a media line of 0 or 1. The media section id may be
            // absent, but must be well formed when given.
            valid = valid && m_description && m_mediaLine && (*m_mediaLine == 0 || *m_mediaLine == 1) &&
                    (!m_mid || LocalMediaPolicy::mediaSectionId(*m_mid)) && LocalMediaPolicy::acceptsCandidate(*m_description, true);
            break;
        default:
            // Catches a method number that was cast to the enum without naming one of its values.
            valid = false;
    }
    if (!valid) throw FormatError(kInvalidSignal);
}

Bytes LiveVideoSignal::toWire() const {
    const auto optionalText = [](const std::optional<std::string>& text) { return text ? Value(*text) : Value(); };
    // The list always has eight items. Absent fields are written as null, so each value keeps its
    // position and parse can read by index.
    auto bytes = CanonicalCbor::encode(Value(Value::List{
        1, static_cast<std::int64_t>(m_method), signalIdBytes(m_session), signalIdBytes(m_viewer),
        optionalText(m_description), m_mediaLine ? Value(*m_mediaLine) : Value(), optionalText(m_mid),
        m_groupProof ? m_groupProof->wire() : Value()}));
    // The constructor does not limit the encoded size, so a valid signal with a long description
    // can still fail here.
    if (bytes.size() > kMaxBytes) throw FormatError(kSignalTooLarge);
    return bytes;
}

LiveVideoSignal LiveVideoSignal::parse(ByteView bytes) {
    // Stands before the try, so an oversized input is never decoded and keeps its own message.
    if (bytes.size() > kMaxBytes) throw FormatError(kSignalTooLarge);
    try {
        const auto value = CanonicalCbor::decode(bytes);
        const auto* items = value.list();
        if (!items || items->size() != 8) throw FormatError(kInvalidSignal);
        const auto& item = *items;
        const auto* version = item[0].integer();
        const auto* method = item[1].integer();
        const auto* session = item[2].bytes();
        const auto* viewer = item[3].bytes();
        // The code below dereferences these pointers without further tests, so this check must
        // stay ahead of it. The range 0 to 4 covers the method numbers that toWire writes.
        // Identifier lengths are not checked here; the constructor validates their base64url text.
        const bool shaped = version && *version == 1 && method && *method >= 0 && *method <= 4 && session && viewer &&
                            (item[4].isNull() || item[4].isText()) && (item[5].isNull() || item[5].isInteger()) &&
                            (item[6].isNull() || item[6].isText());
        if (!shaped) throw FormatError(kInvalidSignal);
        const auto optionalText = [](const Value& text) {
            return text.isNull() ? std::nullopt : std::optional<std::string>(*text.text());
        };
        std::optional<LiveVideoGroupProof> proof;
        if (!item[7].isNull()) proof = LiveVideoGroupProof::parse(item[7]);
        LiveVideoSignal signal(base64UrlEncode(*session), static_cast<LiveVideoMethod>(*method), base64UrlEncode(*viewer),
                               optionalText(item[4]),
                               item[5].isNull() ? std::nullopt : std::optional<std::int64_t>(*item[5].integer()),
                               optionalText(item[6]), std::move(proof));
        // Writing the signal again must give back the input byte for byte, so each signal has one
        // accepted encoding.
        if (!sameBytes(signal.toWire(), bytes)) throw FormatError(kInvalidSignal);
        return signal;
    } catch (const Error&) {
        // Errors from the decoder, the proof, the constructor and toWire all leave with this one
        // message, so it does not tell which check failed.
        throw FormatError(kInvalidSignal);
    }
}

GroupLiveVideoInvitation::GroupLiveVideoInvitation(std::string alias, std::string session,
                                                   std::optional<std::string> destination)
    : m_alias(std::move(alias)), m_session(std::move(session)), m_destination(std::move(destination)) {
    // The alias must be 64 lower-case hexadecimal digits; "AB" in place of "ab" is refused, which
    // leaves one spelling per alias.
    const bool aliasValid =
        m_alias.size() == 64 && m_alias.find_first_not_of("0123456789abcdef") == std::string::npos;
    // The destination is checked against this invitation's own session, so an address whose path
    // names another live video is refused.
    if (!InventoryIds::isValid(m_session) || !aliasValid ||
        (m_destination && !LiveVideoLanNotice::matchesAddress(*m_destination, m_session))) {
        throw FormatError("Invalid group live video invitation");
    }
}

Bytes GroupLiveVideoInvitation::toWire() const {
    // The session is written as raw bytes and the alias as text; a missing destination becomes
    // null and keeps the fourth place.
    return CanonicalCbor::encode(Value(Value::List{1, signalIdBytes(m_session), m_alias,
                                                   m_destination ? Value(*m_destination) : Value()}));
}

GroupLiveVideoInvitation GroupLiveVideoInvitation::parse(ByteView bytes) {
    constexpr const char* kInvalid = "Invalid group live video invitation";
    if (bytes.empty() || bytes.size() > kMaxBytes) throw FormatError(kInvalid);
    try {
        const Value value = CanonicalCbor::decode(bytes);
        const Value::List* items = value.list();
        if (items == nullptr || items->size() != 4) throw FormatError(kInvalid);
        const std::int64_t* version = (*items)[0].integer();
        const Bytes* session = (*items)[1].bytes();
        const std::string* alias = (*items)[2].text();
        const Value& destination = (*items)[3];
        // `isText` is tested before the text is read. The destination's limit counts bytes, unlike
        // the member limit of a group proof.
        if (version == nullptr || *version != 1 || session == nullptr || session->size() != 18 || alias == nullptr ||
            !(destination.isNull() || (destination.isText() && destination.text()->size() <= kMaxDestination))) {
            throw FormatError(kInvalid);
        }
        GroupLiveVideoInvitation invitation(*alias, base64UrlEncode(*session),
                                            destination.isNull() ? std::nullopt
                                                                 : std::optional<std::string>(*destination.text()));
        // Refuses input that decodes to the same invitation but is not written the way toWire
        // writes it.
        if (!sameBytes(invitation.toWire(), bytes)) throw FormatError(kInvalid);
        return invitation;
    } catch (const Error&) {
        throw FormatError(kInvalid);
    }
}

}  // namespace ulvox

namespace ulvox {

namespace {

constexpr const char* kInvalidInvitation = "Invalid direct invitation";

}  // namespace

LiveVideoInvitation::LiveVideoInvitation(std::string session, bool withdrawn)
    : m_session(std::move(session)), m_withdrawn(withdrawn) {
    // The withdrawn flag needs no check, as both values are meaningful; only the identifier can
    // make an invitation invalid.
    if (!InventoryIds::isValid(m_session)) throw FormatError(kInvalidInvitation);
}

Bytes LiveVideoInvitation::toWire() const {
    return CanonicalCbor::encode(Value(Value::List{1, signalIdBytes(m_session), m_withdrawn}));
}

LiveVideoInvitation LiveVideoInvitation::parse(ByteView bytes) {
    // An exact size is possible because no field varies in length: in CBOR the list head, version
    // and flag take one byte each and the 18-byte identifier takes 19, which makes 22.
    if (bytes.size() != kWireBytes) throw FormatError("Invalid direct invitation size");
    try {
        const Value value = CanonicalCbor::decode(bytes);
        const Value::List* items = value.list();
        if (items == nullptr || items->size() != 3) throw FormatError(kInvalidInvitation);
        const std::int64_t* version = (*items)[0].integer();
        const Bytes* session = (*items)[1].bytes();
        const bool* withdrawn = (*items)[2].boolean();
        // A null pointer means an item of the wrong type, so each is tested before its value is
        // used.
        if (version == nullptr || *version != 1 || session == nullptr || session->size() != 18 ||
            withdrawn == nullptr) {
            throw FormatError(kInvalidInvitation);
        }
        LiveVideoInvitation invitation(base64UrlEncode(*session), *withdrawn);
        // The exact size alone does not prove the encoding, so the bytes are also compared with a
        // fresh toWire.
        if (!sameBytes(invitation.toWire(), bytes)) throw FormatError(kInvalidInvitation);
        return invitation;
    } catch (const Error&) {
        throw FormatError(kInvalidInvitation);
    }
}

}  // namespace ulvox
