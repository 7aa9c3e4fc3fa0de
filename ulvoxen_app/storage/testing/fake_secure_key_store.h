// An in-memory secure key store for tests: entries as text, an optional
// gate that holds reads until the test opens it, an entry that exists but
// cannot be read, a write hook that can change what is stored, a locked
// state (every operation but containsKey refuses, as a locked keyring
// does), a failing state (every operation refuses, as an unreachable
// service does), entries that stay after their removal, and answers on a
// later turn of the event loop, as the desktop keyring's come over D-Bus
// (a caller that keeps no object of its own alive across the wait is
// caught only there).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox::test {

class FakeSecureKeyStore : public SecureKeyStore {
public:
    QCoro::Task<std::optional<SecretBytes>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, SecretBytes value) override;
    QCoro::Task<bool> containsKey(std::string key) override;
    QCoro::Task<void> remove(std::string key) override;
    QCoro::Task<std::vector<std::string>> readAllNames() override;
    QCoro::Task<void> removeAll() override;

    std::map<std::string, std::string> entries;
    std::set<std::string> unreadable;
    std::set<std::string> keptAfterRemoval;
    std::optional<SharedResult<void>> readGate;
    std::function<std::string(const std::string&)> onWrite;
    bool locked = false;
    bool failing = false;
    bool answersLater = false;
    int reads = 0;
    int writes = 0;
    int removals = 0;

private:
    void refuseWhenLocked() const;
    QCoro::Task<void> answer() const;
};

}  // namespace ulvox::test
