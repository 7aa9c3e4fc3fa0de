// Builders of notice bodies and signed notice frames for the notice tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/area/area_notice.h"

namespace ulvox::test {

// The same seed gives the same identity. The second private seed is 100 higher, 1 and 101 for
// instance; the cast brings the sum back to one byte, so seeds above 155 wrap around.
inline std::shared_ptr<const MeshIdentity> noticeTestIdentity(std::uint8_t seed) {
    return std::make_shared<MeshIdentity>(
        MeshIdentity::fromPrivateSeeds(Bytes(32, seed), Bytes(32, static_cast<std::uint8_t>(seed + 100))));
}

// A valid inventory identifier: 24 characters of the base64url alphabet.
inline std::string noticeTestId(int n, const std::string& prefix = "notice") {
    // For n = 1 this gives "notice", 17 zeros and "1". Prefix and digits together must not exceed
    // 24 characters, because the unsigned subtraction would wrap.
    auto digits = std::to_string(n);
    return prefix + std::string(24 - prefix.size() - digits.size(), '0') + digits;
}

inline ValueMap noticeTestProfile(const MeshIdentity& author, const std::string& name = "Ana") {
    return ValueMap{{"id", author.id()}, {"name", name}, {"identity", author.publicKeys()}};
}

inline AreaNoticeContent noticeTestContent(NoticeLifetime lifetime = NoticeLifetime::threeDays,
                                           const std::string& title = "Lost cat") {
    // The optional is dereferenced unchecked, so a caller must pass a title that is not blank.
    return *AreaNoticeContent::compose(NoticeCategory::lostAndFound, lifetime, "Grey, answers to Mio", title, false);
}

inline ValueMap noticeTestBody(const MeshIdentity& author, const std::string& id,
                               const AreaNoticeContent& content = noticeTestContent()) {
    ValueMap body;
    body.append("version", 4);
    body.append("kind", "notice");
    body.append("profile", noticeTestProfile(author));
    body.append("reach", 7);
    // Taken from the content so that the two lifetimes agree, as the envelope reader demands.
    body.append("lifetimeMs", noticeLifetimeMs(content.lifetime));
    body.append("id", id);
    body.append("notice", content.toWire());
    return body;
}

inline ValueMap noticeTestWithdrawalBody(const MeshIdentity& author, const std::string& id,
                                         const std::string& reference, const std::string& digest,
                                         NoticeLifetime lifetime = NoticeLifetime::threeDays) {
    ValueMap body;
    body.append("version", 4);
    body.append("kind", "notice");
    body.append("profile", noticeTestProfile(author));
    body.append("reach", 7);
    body.append("lifetimeMs", noticeLifetimeMs(lifetime));
    body.append("id", id);
    // kind is "notice" here too; the update and the content's format tell a withdrawal apart.
    body.append("update", ValueMap{{"ref", reference}});
    body.append("notice", AreaNoticeWithdrawal::forBody(digest).toWire());
    return body;
}

inline ValueMap noticeTestFrame(const MeshIdentity& author, const ValueMap& body, std::int64_t hops = 0) {
    auto frame = MeshWire::sign(body, author);
    // Set after signing, so the hop count is not part of the body that sign received and can
    // differ between copies.
    frame.set("hops", hops);
    return frame;
}

}  // namespace ulvox::test
