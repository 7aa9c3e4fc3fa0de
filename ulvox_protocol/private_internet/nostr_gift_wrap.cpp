/*
 * Carries a parcel through three nested Nostr events and back. wrap checks its input, builds the
 * rumor, encrypts it into the seal and the seal into the wrap, with one conversation key per
 * layer. open takes the same path inwards: it derives both keys again from the recipient's secret
 * and tests each layer before it uses the next. address is the shared first step, since open
 * starts from the recipient and expiration it returns. The expiration ties the layers together: it
 * stands in a public tag and again inside the parcel body, and open requires the two to agree.
 */
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"

#include <algorithm>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"

namespace ulvox::private_internet {

namespace {

// The canonical decimal text of 1 to 2^53 - 1: digits only, no leading zero.
std::optional<std::int64_t> wrapExpiration(const std::string& text) {
    // The largest accepted number, 9007199254740991, has 16 digits, so longer text is refused
    // before the loop. Sixteen digits reach at most 9999999999999999, which fits 64 bits, and the
    // range check below can therefore run after the sum. Refusing a leading zero also refuses "0"
    // itself.
    if (text.empty() || text.size() > 16 || text.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kMaximumNostrTime) return std::nullopt;
    return value;
}

// The list is [1, expiration, parcel]. open compares the first two items exactly, so a change of
// order or of the leading 1 has to be made in both places.
Bytes parcelBody(std::int64_t expiration, ByteView parcel) {
    return CanonicalCbor::encode(Value(Value::List{Value(1), Value(expiration), Value(Bytes(parcel.begin(), parcel.end()))}));
}

}  // namespace

NostrParcelReservation NostrParcelReservation::draw() {
    NostrParcelReservation reservation;
    // The order of this list is the order in which the random source is read. It follows the
    // declaration order of the members.
    for (SecretBytes* value : {&reservation.wrapSecret, &reservation.sealAuxiliary, &reservation.rumorNonce,
                               &reservation.wrapAuxiliary, &reservation.sealNonce}) {
        *value = SecretBytes(32);
        crypto::randomFill(value->span());
    }
    return reservation;
}

void NostrParcelReservation::wipe() {
    wrapSecret.wipe();
    sealAuxiliary.wipe();
    rumorNonce.wipe();
    wrapAuxiliary.wipe();
    sealNonce.wipe();
}

NostrGiftWrap::NostrGiftWrap(std::shared_ptr<const PrivateInternetCurve> curve, std::shared_ptr<const Nip44V2> nip44,
                             std::size_t parcelLimit)
    : m_curve(std::move(curve)), m_nip44(std::move(nip44)), m_parcelLimit(parcelLimit) {}

// Each nonce is named after the layer it hides, not the one it ends up in: rumorNonce encrypts the
// rumor into the seal, and sealNonce encrypts the seal into the wrap. The auxiliaries are named
// after the event they help to sign.
NostrEvent NostrGiftWrap::wrap(std::int64_t expiration, std::int64_t rumorTime, ByteView parcel,
                               const NostrParcelReservation& reservation, ByteView recipientKey,
                               std::int64_t sealTime, ByteView senderSecret, std::int64_t wrapTime) const {
    if (parcel.empty() || parcel.size() > m_parcelLimit) throw FormatError(kNostrParcelLimit);
    // The lifetime limit is inclusive: with rumorTime 1000 an expiration of 87400 passes, 86400
    // later, and 87401 is refused. open repeats this rule against the rumor's own time.
    if (recipientKey.size() != 32 || senderSecret.size() != 32 || reservation.wrapSecret.size() != 32 ||
        rumorTime >= expiration || expiration - rumorTime > kMaximumWrapLifetime || expiration > kMaximumNostrTime) {
        throw FormatError(kInvalidNostrReservation);
    }
    // Copies of what the caller lends, wiped when they go.
    const SecretBytes sender(senderSecret);
    const SecretBytes wrapSecret = reservation.wrapSecret.copy();
    const SecretBytes sealAuxiliary = reservation.sealAuxiliary.copy();
    const SecretBytes wrapAuxiliary = reservation.wrapAuxiliary.copy();
    const Bytes recipient(recipientKey.begin(), recipientKey.end());
    const SecretBytes sealNonce = reservation.sealNonce.copy();

    const Bytes senderPublic = m_curve->publicKey(sender.view());
    const Bytes wrapPublic = m_curve->publicKey(wrapSecret.view());
    // The wrap shows its public key in the clear, so signing it with the sender's key would show
    // who sent it. open refuses such wraps too, so they could not be read anyway.
    if (wrapPublic == senderPublic || wrapPublic == recipient) throw FormatError(kNostrPublisherDistinct);
    const std::string recipientHex = nostrHex(recipient);

    // Event content is JSON text, so the binary body travels as base64. The rumor stays unsigned
    // and gets its authenticity from the signed seal around it.
    const NostrEvent rumor = NostrEvent::unsignedEvent(senderPublic, base64Encode(parcelBody(expiration, parcel)),
                                                       rumorTime, kRumorKind, {{"p", recipientHex}});
    // Both keys are agreed with the recipient, who reaches the same values from their own secret
    // and the public key on the seal or the wrap.
    const SecretBytes sealKey = m_nip44->conversationKey(sender.view(), recipient);
    const SecretBytes wrapKey = m_nip44->conversationKey(wrapSecret.view(), recipient);

    // The seal must have no tags, because open reads it with a tag limit of 0. It names the
    // sender, but only inside the wrap's encryption.
    const NostrEvent seal =
        NostrEvent::unsignedEvent(senderPublic, m_nip44->encrypt(rumor.toJsonText(), sealKey.view(),
                                                                 reservation.rumorNonce.view()),
                                  sealTime, kSealKind, {})
            .sign(*m_curve, sender.view(), sealAuxiliary.view());
    return NostrEvent::unsignedEvent(wrapPublic, m_nip44->encrypt(seal.toJsonText(), wrapKey.view(), sealNonce.view()),
                                     wrapTime, kGiftWrapKind,
                                     {{"p", recipientHex}, {"expiration", std::to_string(expiration)}})
        .sign(*m_curve, wrapSecret.view(), wrapAuxiliary.view());
}

std::optional<NostrWrapAddress> NostrGiftWrap::address(const NostrEvent& event) {
    if (event.kind() != kGiftWrapKind || !event.isSigned() || event.tags().size() != 2) return std::nullopt;
    std::optional<std::string> recipient;
    std::optional<std::int64_t> expiration;
    // With exactly two tags, a second "p" or a second "expiration" matches neither branch and ends
    // in the refusal, so each name occurs once. Their order does not matter.
    for (const NostrTag& tag : event.tags()) {
        if (tag.size() != 2) return std::nullopt;
        if (tag[0] == "p" && !recipient && isNostrHex(tag[1], 32)) {
            recipient = tag[1];
        } else if (tag[0] == "expiration" && !expiration) {
            expiration = wrapExpiration(tag[1]);
            if (!expiration) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!recipient || !expiration) return std::nullopt;
    return NostrWrapAddress{*expiration, *recipient};
}

NostrOpenedParcel NostrGiftWrap::open(const NostrEvent& event, ByteView expectedSender, std::int64_t now,
                                      ByteView recipientSecret) const {
    const std::optional<NostrWrapAddress> wrapAddress = address(event);
    // The missing address is tested first because the next test dereferences it. A wrap is already
    // expired at its expiration: with 5000 it opens at 4999 and not at 5000.
    if (!wrapAddress || now >= wrapAddress->expiration || recipientSecret.size() != 32 ||
        expectedSender.size() != 32 || !event.verify(*m_curve)) {
        throw FormatError(kInvalidNostrWrap);
    }
    const SecretBytes secret(recipientSecret);
    const std::string senderHex = nostrHex(expectedSender);
    const std::string recipientHex = nostrHex(m_curve->publicKey(secret.view()));
    if (wrapAddress->recipient != recipientHex || event.pubkey() == senderHex || event.pubkey() == recipientHex) {
        throw FormatError(kInvalidNostrRecipientOrPublisher);
    }
    const SecretBytes wrapKey = m_nip44->conversationKey(secret.view(), nostrBytes(event.pubkey(), 32));
    const NostrEvent seal =
        NostrEvent::fromJsonText(m_nip44->decrypt(event.content(), wrapKey.view()), kSealKind,
                                 Nip44V2::kMaximumEncodedLength, 0, true);
    // This check establishes the sender. The wrap's signature only proves possession of a
    // single-use key, while the seal must carry the expected sender's key and a valid signature by
    // it.
    if (seal.pubkey() != senderHex || !seal.verify(*m_curve)) throw FormatError(kInvalidNostrSeal);
    const SecretBytes sealKey = m_nip44->conversationKey(secret.view(), nostrBytes(seal.pubkey(), 32));
    const NostrEvent rumor = NostrEvent::fromJsonText(m_nip44->decrypt(seal.content(), sealKey.view()), kRumorKind,
                                                      kMaximumRumorContent, 1, false);
    const std::int64_t expiration = wrapAddress->expiration;
    // The rumor has no signature, so its author must equal the seal's, and its single tag must
    // name this recipient. The times are compared with the expiration from the outer tag.
    if (rumor.pubkey() != seal.pubkey() || rumor.createdAt() >= expiration ||
        expiration - rumor.createdAt() > kMaximumWrapLifetime || rumor.tags().size() != 1 ||
        rumor.tags()[0] != NostrTag{"p", recipientHex}) {
        throw FormatError(kInvalidNostrRumor);
    }
    const std::optional<Bytes> body = decodeCanonicalBase64(rumor.content());
    if (!body) throw FormatError(kInvalidNostrParcelEncoding);
    const Value decoded = CanonicalCbor::decode(*body);
    const Value::List* items = decoded.list();
    // The size is tested before the items are indexed. Comparing the expiration binds the public
    // tag to the content the sender sealed, so the same seal under a wrap with another expiration
    // is refused.
    if (items == nullptr || items->size() != 3 || (*items)[0] != Value(1) || (*items)[1] != Value(expiration) ||
        !(*items)[2].isBytes()) {
        throw FormatError(kInvalidNostrParcel);
    }
    const Bytes& packet = *(*items)[2].bytes();
    if (packet.empty() || packet.size() > m_parcelLimit) throw FormatError(kNostrParcelLimit);
    return NostrOpenedParcel{expiration, packet};
}

}  // namespace ulvox::private_internet
