// A route epoch of a private group: a secret 32-byte key bound to one group,
// one manifest epoch and one route scope (the gathering route members share
// after meeting, or the fixed route of a group without a gathering). The
// signed manifest names only the key's commitment; presence tags, rendezvous
// selectors and session proofs are codes under the key, so only holders of
// the key recognise each other and outsiders see values that change with
// every alias and epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

enum class GroupRouteScope : std::uint8_t { gathering, fixed };

// The scope's word in the epoch's labels: "gathering" or "fixed".
std::string_view groupRouteScopeLabel(GroupRouteScope scope);

class GatheringEpoch {
public:
    static constexpr std::size_t kKeyBytes = 32;

    // A fresh random key. FormatError "Invalid gathering epoch key" for a
    // group that is no 24-character token or an epoch below 1.
    static GatheringEpoch create(std::string group, std::int64_t epoch,
                                 GroupRouteScope scope = GroupRouteScope::gathering);
    // From the stored key text: FormatError "Noncanonical gathering epoch
    // key" unless it is exactly the padded base64url of its bytes, then the
    // checks of create (and 32 bytes).
    static GatheringEpoch restore(std::string group, std::int64_t epoch, std::string_view encodedKey,
                                  GroupRouteScope scope = GroupRouteScope::gathering);
    // A text of 43 base64url characters and "=", the form of a commitment;
    // false for anything else.
    static bool validCommitment(const Value& value);

    const std::string& group() const { return m_group; }
    std::int64_t epoch() const { return m_epoch; }
    GroupRouteScope scope() const { return m_scope; }

    // "ulvox/group/", the scope's word, "/", the purpose and "/v1".
    std::string context(std::string_view purpose) const;
    // SHA-256 of the canonical [context("key"), group, epoch, key bytes] as
    // padded base64url (44 characters); computed once.
    const std::string& commitment() const;
    // The key as padded base64url, the form the group record keeps.
    std::string encoded() const;
    // The first 16 bytes of HMAC-SHA-256 under the key over the canonical
    // [context(purpose), group, epoch, items...], padded base64url (24).
    std::string code(std::string_view purpose, const ValueList& items) const;
    // The presence tag of a rotating alias. FormatError "Invalid rotating
    // gathering alias" unless the alias is 64 lower-case hexadecimal digits.
    std::string tag(std::string_view alias) const;
    // The rendezvous selector of a local-network admission. FormatError
    // "Invalid gathering rendezvous" unless both aliases have the alias form.
    std::string selector(std::string_view initiatorAlias, std::string_view peerId, std::string_view session) const;
    // The proof of one side of a secure session; the two sides differ.
    std::string sessionProof(std::string_view session, bool initiator) const;
    // Whether one of the announced tags is this epoch's tag for the alias,
    // compared in constant time; never raises.
    bool recognizes(std::string_view alias, std::span<const std::string> tags) const noexcept;

private:
    GatheringEpoch(std::string group, std::int64_t epoch, GroupRouteScope scope, SecretBytes key);

    std::string m_group;
    std::int64_t m_epoch = 0;
    GroupRouteScope m_scope = GroupRouteScope::gathering;
    std::shared_ptr<const SecretBytes> m_key;
    mutable std::optional<std::string> m_commitment;
};

// 64 lower-case hexadecimal characters: a rotating alias or public identifier.
bool isGatheringAlias(std::string_view text);

}  // namespace ulvox
