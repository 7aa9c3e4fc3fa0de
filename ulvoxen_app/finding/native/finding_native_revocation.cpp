/*
 * Validates one withdrawal record in two stages. parse() first settles the shape and the owning
 * account, then passes the fields to the constructor, which checks format and range for direct
 * callers as well, so no object comes into being with invalid fields.
 */
#include "ulvoxen_app/finding/native/finding_native_revocation.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox::finding {

namespace {

// Uppercase digits fail, so one value has just one accepted spelling and equality can compare
// plain text.
bool withdrawalHex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

FindingNativeRevocation::FindingNativeRevocation(std::string account, std::string grant, std::string key,
                                                 std::int64_t revision)
    : m_account(std::move(account)), m_key(std::move(key)), m_grant(std::move(grant)), m_revision(revision) {
    // The checks read the members because the string parameters have already been moved from.
    if (!withdrawalHex64(m_account) || !withdrawalHex64(m_key) || !isToken(m_grant) || m_revision < 0 ||
        m_revision > 4294967295LL) {
        throw FormatError(kInvalidNativeFindingWithdrawal);
    }
}

FindingNativeRevocation FindingNativeRevocation::parse(const Value& entry, const std::string& account) {
    const ValueMap* map = entry.map();
    // The exact size together with the four required names rules out extra fields: a fifth entry
    // fails here, a replaced one fails the null tests below.
    if (map == nullptr || map->size() != 4) throw FormatError(kForeignNativeFindingWithdrawal);
    const std::string* owner = map->get("account").text();
    const std::string* key = map->get("key").text();
    const std::string* grant = map->get("grant").text();
    const std::int64_t* revision = map->get("revision").integer();
    if (owner == nullptr || *owner != account || key == nullptr || grant == nullptr || revision == nullptr) {
        throw FormatError(kForeignNativeFindingWithdrawal);
    }
    return FindingNativeRevocation(*owner, *grant, *key, *revision);
}

}  // namespace ulvox::finding
