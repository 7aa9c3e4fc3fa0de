// The stored forms of finding permissions: LocalFindingPermission, what this
// device grants a contact (or revoked from it), RemoteFindingPermission, the
// last permission a contact announced to this device, and
// FindingNativeRevocation, a withdrawal the native finding host reports
// from a notification. Each is bound to the owner's account and the
// contact's verified fingerprint; readers refuse every malformed or foreign
// record with a FormatError of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

inline constexpr const char* kInvalidLocalFindingContact = "Invalid local finding contact";
inline constexpr const char* kInvalidLocalFindingRecord = "Invalid local finding record";
inline constexpr const char* kInvalidLocalFindingPermission = "Invalid local finding permission";
inline constexpr const char* kInvalidRemoteFindingBinding = "Invalid remote finding binding";
inline constexpr const char* kInvalidRemoteFindingCache = "Invalid remote finding cache";
inline constexpr const char* kFutureRemoteFindingCache = "Future remote finding cache";
inline constexpr const char* kForeignNativeFindingWithdrawal = "Foreign native finding withdrawal";
inline constexpr const char* kInvalidNativeFindingWithdrawal = "Invalid native finding withdrawal";

// Accounts and fingerprints: 64 lowercase hexadecimal characters.
bool validFindingKey(std::string_view text);
// 1 to 128 characters (UTF-16 units of valid UTF-8), none of them in
// U+0000..U+001F or U+007F.
bool validFindingPeer(std::string_view text);
// The lowercase hexadecimal SHA-256 of the contact identifier's UTF-8 bytes.
std::string findingPeerDigest(std::string_view peer);

class LocalFindingPermission {
public:
    static constexpr std::int64_t kVersion = 1;

    // FormatError kInvalidLocalFindingContact for the owner, fingerprint or
    // contact; the control's own errors for the rest.
    LocalFindingPermission(bool state, std::string fingerprint, std::string owner, std::string peer,
                           std::int64_t revision, std::string grant,
                           std::optional<std::string> beaconName = std::nullopt);

    // The next revision: a grant takes `newGrant` and revision + 1 (the
    // counter error at the top), a revocation keeps the grant and the
    // revision + 1, or 4294967295 at the top. The beacon name is dropped.
    LocalFindingPermission revise(bool state, const std::optional<std::string>& fingerprint,
                                  const std::string& newGrant) const;

    ValueMap toJson() const;
    std::string toJsonText() const;
    // FormatError kInvalidLocalFindingRecord, kInvalidLocalFindingPermission
    // or a constructor's.
    static LocalFindingPermission parse(const Value& value);

    const std::string& owner() const { return m_owner; }
    const std::string& peer() const { return m_peer; }
    const std::string& fingerprint() const { return m_fingerprint; }
    const FindingControl& control() const { return m_control; }
    const std::string& grant() const { return m_control.id(); }
    std::uint32_t revision() const { return m_control.revision(); }
    bool grants() const { return m_control.state().value_or(false); }

    bool operator==(const LocalFindingPermission&) const = default;

private:
    std::string m_owner;
    std::string m_peer;
    std::string m_fingerprint;
    FindingControl m_control;
};

class RemoteFindingPermission {
public:
    static constexpr std::int64_t kVersion = 1;

    // FormatError kInvalidRemoteFindingBinding.
    RemoteFindingPermission(FindingControl control, std::string fingerprint, std::string owner, std::string peer,
                            bool conflicted = false);

    ValueMap toJson() const;
    std::string toJsonText() const;
    // FormatError kInvalidRemoteFindingCache, kFutureRemoteFindingCache or a
    // constructor's.
    static RemoteFindingPermission parse(const Value& value);

    bool same(const RemoteFindingPermission& other) const { return *this == other; }
    RemoteFindingPermission conflict() const;

    const std::string& owner() const { return m_owner; }
    const std::string& peer() const { return m_peer; }
    const std::string& fingerprint() const { return m_fingerprint; }
    const FindingControl& control() const { return m_control; }
    std::uint32_t revision() const { return m_control.revision(); }
    bool grants() const { return m_control.state().value_or(false); }
    bool conflicted() const { return m_conflicted; }

    bool operator==(const RemoteFindingPermission&) const = default;

private:
    std::string m_owner;
    std::string m_peer;
    std::string m_fingerprint;
    FindingControl m_control;
    bool m_conflicted = false;
};

class FindingNativeRevocation {
public:
    // FormatError kInvalidNativeFindingWithdrawal.
    FindingNativeRevocation(std::string account, std::string key, std::string grant, std::int64_t revision);

    // {"account", "key", "grant", "revision"}, exactly. FormatError
    // kForeignNativeFindingWithdrawal (not such a map, or for an account
    // other than `account`), kInvalidNativeFindingWithdrawal.
    static FindingNativeRevocation parse(const Value& value, std::string_view account);
    ValueMap toJson() const;

    bool matches(const LocalFindingPermission& permission) const;

    const std::string& account() const { return m_account; }
    const std::string& key() const { return m_key; }
    const std::string& grant() const { return m_grant; }
    std::uint32_t revision() const { return m_revision; }

    auto operator<=>(const FindingNativeRevocation&) const = default;

private:
    std::string m_account;
    std::string m_key;
    std::string m_grant;
    std::uint32_t m_revision = 0;
};

}  // namespace ulvox
