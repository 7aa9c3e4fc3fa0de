// One permission withdrawal that the native shell made from its own ring or
// search notice and keeps in its durable journal until the application has
// removed the permission and acknowledged the withdrawal.
#pragma once

#include <cstdint>
#include <string>

#include "ulvox_protocol/value.h"

namespace ulvox::finding {

inline constexpr const char* kForeignNativeFindingWithdrawal = "Foreign native finding withdrawal";
inline constexpr const char* kInvalidNativeFindingWithdrawal = "Invalid native finding withdrawal";
inline constexpr const char* kInvalidNativeFindingWithdrawalJournal = "Invalid native finding withdrawal journal";

class FindingNativeRevocation {
public:
    // FormatError kInvalidNativeFindingWithdrawal unless account and key are
    // 64 lowercase hexadecimal characters, the grant a token and the
    // revision 0 to 4294967295.
    FindingNativeRevocation(std::string account, std::string grant, std::string key, std::int64_t revision);

    // FormatError kForeignNativeFindingWithdrawal unless the entry is a map
    // of exactly "account" (equal to `account`), "key", "grant" (texts) and
    // "revision" (an integer); then the constructor's checks.
    static FindingNativeRevocation parse(const Value& entry, const std::string& account);

    const std::string& account() const { return m_account; }
    const std::string& key() const { return m_key; }
    const std::string& grant() const { return m_grant; }
    std::int64_t revision() const { return m_revision; }

    bool operator==(const FindingNativeRevocation&) const = default;
    std::string toString() const { return "Native finding withdrawal"; }

private:
    std::string m_account;
    std::string m_key;
    std::string m_grant;
    std::int64_t m_revision = 0;
};

}  // namespace ulvox::finding
