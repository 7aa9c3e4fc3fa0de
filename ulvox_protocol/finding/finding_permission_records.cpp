/*
 * Builds, checks and stores three kinds of finding permission records. Reading goes in two stages:
 * parse checks the shape of the map and the types of its entries, then the constructor checks the
 * contents, so a record built in code meets the same content rules as one read from storage. Local
 * and remote permissions keep grant, revision and state inside a FindingControl, which a local
 * permission builds itself and a remote one receives. A native revocation holds plain fields and
 * is compared with a local permission to see whether it still applies.
 */
#include "ulvox_protocol/finding/finding_permission_records.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

constexpr std::size_t kMaxFindingPeer = 128;

// The grant becomes the control's identifier, which is why LocalFindingPermission::grant() reads
// control().id(). Revision limits are left to FindingControl.
FindingControl localPermissionControl(const std::string& grant, std::int64_t revision, bool state,
                                 std::optional<std::string> beaconName) {
    FindingControlFields fields;
    fields.state = state;
    fields.beaconName = std::move(beaconName);
    return FindingControl(grant, FindingMethod::permission, revision, std::move(fields));
}

// Gives null both for a missing key and for a value that is not text, so callers need a single
// test.
const std::string* permissionRecordText(const ValueMap& map, std::string_view key) {
    const Value* value = map.find(key);
    return value == nullptr ? nullptr : value->text();
}

bool permissionRecordVersionOne(const ValueMap& map) {
    const Value* version = map.find("version");
    return version != nullptr && version->integer() != nullptr && *version->integer() == 1;
}

}  // namespace

bool validFindingKey(std::string_view text) {
    // Uppercase digits are refused, so keys can be compared as plain strings without folding case.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validFindingPeer(std::string_view text) {
    if (text.empty() || !isValidUtf8(text)) return false;
    // Scanning bytes is enough: in valid UTF-8 every byte of a multi-byte character is 0x80 or
    // above. The cast matters where char is signed, as such bytes would be negative and count as
    // below 0x20.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return false;
    }
    // A character outside the basic plane counts as two units, so 64 emoji of one code point each
    // reach the limit of 128.
    return utf16Length(text) <= kMaxFindingPeer;
}

std::string findingPeerDigest(std::string_view peer) { return hexEncode(crypto::sha256(asBytes(peer))); }

LocalFindingPermission::LocalFindingPermission(bool state, std::string fingerprint, std::string owner,
                                               std::string peer, std::int64_t revision, std::string grant,
                                               std::optional<std::string> beaconName)
    : m_owner(std::move(owner)),
      m_peer(std::move(peer)),
      m_fingerprint(std::move(fingerprint)),
      m_control([&] {
          // This reads members that must already be initialized. Members are initialized in
          // declaration order, so m_control has to stay declared after the three strings. Testing
          // them first also means that a bad contact is reported before a bad grant or revision.
          if (!validFindingKey(m_owner) || !validFindingKey(m_fingerprint) || !validFindingPeer(m_peer)) {
              throw FormatError(kInvalidLocalFindingContact);
          }
          return localPermissionControl(grant, revision, state, std::move(beaconName));
      }()) {}

LocalFindingPermission LocalFindingPermission::revise(bool state, const std::optional<std::string>& fingerprint,
                                                      const std::string& newGrant) const {
    // Widened before adding, so 4294967295 becomes 4294967296 instead of wrapping to 0. A grant
    // passes that value on and is refused by the control, while a revocation is capped and can
    // still be made at the top.
    const std::int64_t revision = static_cast<std::int64_t>(m_control.revision()) + 1;
    return LocalFindingPermission(state, fingerprint.value_or(m_fingerprint), m_owner, m_peer,
                                  state ? revision : std::min(revision, FindingControl::kCounterMax),
                                  state ? newGrant : m_control.id());
}

// The key names here must match those that parse looks up. The grant, revision and state are
// stored only within the control.
ValueMap LocalFindingPermission::toJson() const {
    return ValueMap{{"version", kVersion},
                    {"owner", m_owner},
                    {"peer", m_peer},
                    {"fingerprint", m_fingerprint},
                    {"control", Value(m_control.toJson())}};
}

std::string LocalFindingPermission::toJsonText() const { return ulvox::toJsonText(Value(toJson())); }

LocalFindingPermission LocalFindingPermission::parse(const Value& value) {
    const ValueMap* map = value.map();
    if (map == nullptr || !permissionRecordVersionOne(*map)) throw FormatError(kInvalidLocalFindingRecord);
    const auto* owner = permissionRecordText(*map, "owner");
    const auto* peer = permissionRecordText(*map, "peer");
    const auto* fingerprint = permissionRecordText(*map, "fingerprint");
    if (owner == nullptr || peer == nullptr || fingerprint == nullptr) throw FormatError(kInvalidLocalFindingRecord);
    const Value* controlValue = map->find("control");
    const auto control = controlValue == nullptr ? std::nullopt : FindingControl::parse(*controlValue);
    // A control that parses to none gets the same error as one with another method. The remote
    // reader gives the former an error of its own.
    if (!control || control->method() != FindingMethod::permission) throw FormatError(kInvalidLocalFindingPermission);
    // The control is rebuilt from these values, not kept as parsed. A missing state reads as
    // false, so an incomplete record never grants anything.
    return LocalFindingPermission(control->state().value_or(false), *fingerprint, *owner, *peer, control->revision(),
                                  control->id(), control->beaconName());
}

RemoteFindingPermission::RemoteFindingPermission(FindingControl control, std::string fingerprint, std::string owner,
                                                 std::string peer, bool conflicted)
    : m_owner(std::move(owner)),
      m_peer(std::move(peer)),
      m_fingerprint(std::move(fingerprint)),
      m_control(std::move(control)),
      m_conflicted(conflicted) {
    // The checks read the members because the parameters have been moved from by now.
    if (!validFindingKey(m_owner) || !validFindingKey(m_fingerprint) || !validFindingPeer(m_peer) ||
        m_control.method() != FindingMethod::permission) {
        throw FormatError(kInvalidRemoteFindingBinding);
    }
}

ValueMap RemoteFindingPermission::toJson() const {
    return ValueMap{{"version", kVersion},
                    {"owner", m_owner},
                    {"peer", m_peer},
                    {"fingerprint", m_fingerprint},
                    {"control", Value(m_control.toJson())},
                    {"conflicted", m_conflicted}};
}

std::string RemoteFindingPermission::toJsonText() const { return ulvox::toJsonText(Value(toJson())); }

RemoteFindingPermission RemoteFindingPermission::parse(const Value& value) {
    const ValueMap* map = value.map();
    if (map == nullptr || !permissionRecordVersionOne(*map)) throw FormatError(kInvalidRemoteFindingCache);
    const auto* owner = permissionRecordText(*map, "owner");
    const auto* peer = permissionRecordText(*map, "peer");
    const auto* fingerprint = permissionRecordText(*map, "fingerprint");
    const Value* conflicted = map->find("conflicted");
    // The conflict flag has no default: a record without it, or with a value that is not boolean,
    // is refused, so a lost flag cannot pass for an absence of conflict.
    if (owner == nullptr || peer == nullptr || fingerprint == nullptr || conflicted == nullptr ||
        conflicted->boolean() == nullptr) {
        throw FormatError(kInvalidRemoteFindingCache);
    }
    const Value* controlValue = map->find("control");
    if (controlValue == nullptr) throw FormatError(kInvalidRemoteFindingCache);
    auto control = FindingControl::parse(*controlValue);
    // None from the control parser is reported apart from a malformed cache, so a caller can tell
    // the two cases by the message.
    if (!control) throw FormatError(kFutureRemoteFindingCache);
    return RemoteFindingPermission(std::move(*control), *fingerprint, *owner, *peer, *conflicted->boolean());
}

// Leaves this record unchanged. The flag takes part in equality, so same() is false between an
// unconflicted record and its conflicted copy.
RemoteFindingPermission RemoteFindingPermission::conflict() const {
    RemoteFindingPermission copy = *this;
    copy.m_conflicted = true;
    return copy;
}

FindingNativeRevocation::FindingNativeRevocation(std::string account, std::string key, std::string grant,
                                                 std::int64_t revision)
    : m_account(std::move(account)), m_key(std::move(key)), m_grant(std::move(grant)) {
    // The range must be tested before the narrowing below: 4294967296 would turn into 0 and name a
    // different revision.
    if (!validFindingKey(m_account) || !validFindingKey(m_key) || !isToken(m_grant) || revision < 0 ||
        revision > FindingControl::kCounterMax) {
        throw FormatError(kInvalidNativeFindingWithdrawal);
    }
    m_revision = static_cast<std::uint32_t>(revision);
}

FindingNativeRevocation FindingNativeRevocation::parse(const Value& value, std::string_view account) {
    const ValueMap* map = value.map();
    // Exactly four entries, together with the four required keys below, rules out unknown keys.
    if (map == nullptr || map->size() != 4) throw FormatError(kForeignNativeFindingWithdrawal);
    const auto* owner = permissionRecordText(*map, "account");
    const auto* key = permissionRecordText(*map, "key");
    const auto* grant = permissionRecordText(*map, "grant");
    const Value* revision = map->find("revision");
    // The account is compared before the formats are checked, so a record for another account is
    // reported as foreign even if its key or grant is malformed too.
    if (owner == nullptr || key == nullptr || grant == nullptr || revision == nullptr ||
        revision->integer() == nullptr || *owner != account) {
        throw FormatError(kForeignNativeFindingWithdrawal);
    }
    return FindingNativeRevocation(*owner, *key, *grant, *revision->integer());
}

ValueMap FindingNativeRevocation::toJson() const {
    return ValueMap{{"account", m_account}, {"key", m_key}, {"grant", m_grant}, {"revision", std::int64_t{m_revision}}};
}

// Every part must agree, so a late withdrawal cannot hit a newer grant: one for revision 5 no
// longer matches once the permission is revised to 6. It does not match a permission that is
// already revoked either.
bool FindingNativeRevocation::matches(const LocalFindingPermission& permission) const {
    return permission.grants() && permission.owner() == m_account && permission.fingerprint() == m_key &&
           permission.grant() == m_grant && permission.revision() == m_revision;
}

}  // namespace ulvox
