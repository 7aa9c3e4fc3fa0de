/*
 * Signs, parses and verifies gathering announcements. decode() is where the fields get filled:
 * sign() encodes its content, has decode() check it, signs it and decodes the result, so signed
 * and received announcements obey the same rules. decode() leaves the signature unproven; to learn
 * whether the author wrote the notice, a caller goes on to verifies() with the author's profile.
 */
#include "ulvox_protocol/groups/gathering_announcement.h"

#include <algorithm>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidAnnouncement = "Invalid gathering announcement";

[[noreturn]] void invalidAnnouncement() { throw FormatError(kInvalidAnnouncement); }

// sign() and verifies() must build exactly the same input. The label in front keeps a signature
// made under another label from matching here.
Bytes announcementSignatureInput(ByteView content) {
    Bytes input(GatheringAnnouncement::kLabel.begin(), GatheringAnnouncement::kLabel.end());
    input.insert(input.end(), content.begin(), content.end());
    return input;
}

Value decodeAnnouncementCbor(ByteView bytes) {
    try {
        return CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        invalidAnnouncement();
    }
}

}  // namespace

bool GatheringAnnouncement::isReference(std::string_view text) {
    // 64 digits, a colon and 24 characters make 89. The size test comes first so that text[64] and
    // both substr calls stay in range.
    return text.size() == 89 && text[64] == ':' && isGatheringAlias(text.substr(0, 64)) &&
           InventoryIds::isValid(text.substr(65));
}

GatheringAnnouncement GatheringAnnouncement::sign(std::string_view author, std::string_view group,
                                                  const MeshIdentity& identity, std::chrono::milliseconds lifetime,
                                                  std::string_view token, const std::optional<std::string>& replaces,
                                                  std::string_view text) {
    // Starts with the signer's id, which verifies() later compares with the profile's identity.
    const std::string reference = identity.id() + ":" + std::string(token);
    // The order of the seven slots is fixed by decode(). A missing replaces is written as null to
    // keep the later slots in place, and the text is trimmed because decode() refuses white space
    // at its ends.
    const Value content(ValueList{Value(std::int64_t{1}), Value(group), Value(author), Value(reference),
                                  replaces ? Value(*replaces) : Value(), Value(static_cast<std::int64_t>(lifetime.count())),
                                  Value(trimWhiteSpace(text))});
    Bytes contentBytes;
    try {
        contentBytes = CanonicalCbor::encode(content);
    } catch (const FormatError&) {
        invalidAnnouncement();
    }
    // Checked as a reader checks it, before anything is signed.
    const Bytes probe = CanonicalCbor::encode(Value(ValueList{Value(contentBytes), Value(std::string(86, 'A') + "==")}));
    (void)decode(probe);
    // The probe above carried a signature of the right form, so decode() judged the content alone.
    // A lifetime of two days, say, has thrown by now and nothing gets signed.
    const std::string signature = identity.signBytes(announcementSignatureInput(contentBytes));
    return decode(CanonicalCbor::encode(Value(ValueList{Value(std::move(contentBytes)), Value(signature)})));
}

GatheringAnnouncement GatheringAnnouncement::decode(ByteView bytes) {
    const Value outer = decodeAnnouncementCbor(bytes);
    const auto* pair = outer.list();
    if (pair == nullptr || pair->size() != 2 || (*pair)[0].bytes() == nullptr || (*pair)[1].text() == nullptr) {
        invalidAnnouncement();
    }
    const std::string& signature = *(*pair)[1].text();
    // 64 bytes take 88 base64 characters, 4 for each group of 3 bytes begun; the length is
    // compared before any decoding.
    const auto signatureBytes = signature.size() == 88 ? tryBase64Decode(signature) : std::nullopt;
    if (!signatureBytes || signatureBytes->size() != 64) throw FormatError("Invalid announcement signature");

    // Refers into outer, which has to outlive it. The signature covers these bytes as they
    // arrived, so they are stored below and not encoded again.
    const Bytes& content = *(*pair)[0].bytes();
    const Value inner = decodeAnnouncementCbor(content);
    const auto* items = inner.list();
    if (items == nullptr || items->size() != 7) invalidAnnouncement();
    const auto* version = (*items)[0].integer();
    if (version == nullptr || *version != 1) invalidAnnouncement();
    const auto* group = (*items)[1].text();
    if (group == nullptr || !InventoryIds::isValid(*group)) invalidAnnouncement();
    const auto* author = (*items)[2].text();
    // The author is limited in UTF-16 units, the text further down in bytes: an emoji beyond
    // U+FFFF counts 2 here and 4 there.
    if (author == nullptr || author->empty() || !isValidUtf8(*author) || utf16Length(*author) > kMaxAuthorLength ||
        author->find('|') != std::string::npos) {
        invalidAnnouncement();
    }
    const auto* reference = (*items)[3].text();
    if (reference == nullptr || !isReference(*reference)) invalidAnnouncement();
    std::optional<std::string> replaces;
    if (!(*items)[4].isNull()) {
        const auto* replaced = (*items)[4].text();
        // An announcement cannot name itself as the one it replaces.
        if (replaced == nullptr || !isReference(*replaced) || *replaced == *reference) invalidAnnouncement();
        replaces = *replaced;
    }
    const auto* lifetime = (*items)[5].integer();
    if (lifetime == nullptr || (*lifetime != kOneDay.count() && *lifetime != kSevenDays.count())) invalidAnnouncement();
    const auto* text = (*items)[6].text();
    if (text == nullptr || text->empty() || text->size() > kMaxTextBytes || !isValidUtf8(*text) ||
        trimWhiteSpace(*text).size() != text->size()) {
        invalidAnnouncement();
    }

    GatheringAnnouncement announcement;
    announcement.m_encoded.assign(bytes.begin(), bytes.end());
    announcement.m_content = content;
    announcement.m_signature = signature;
    announcement.m_group = *group;
    announcement.m_author = *author;
    announcement.m_reference = *reference;
    announcement.m_replaces = std::move(replaces);
    announcement.m_lifetime = std::chrono::milliseconds(*lifetime);
    announcement.m_text = *text;
    return announcement;
}

bool GatheringAnnouncement::verifies(const PeerProfile& profile) const noexcept {
    try {
        if (profile.id != m_author || !profile.identity) return false;
        const std::string signer = MeshIdentity::publicId(*profile.identity);
        // Ties the reference to the identity whose key checks the signature next. The colon is
        // compared too, so the id in front of it must match in full.
        if (m_reference.compare(0, signer.size() + 1, signer + ":") != 0) return false;
        return MeshIdentity::verifyBytes(announcementSignatureInput(m_content), m_signature, *profile.identity);
    } catch (const std::exception&) {
        // An identity map without a usable signing key verifies nothing.
        return false;
    }
}

}  // namespace ulvox
