// An in-memory secure key store for tests: entries as text, an optional
// gate that holds reads until the test opens it, an entry that exists but
// cannot be read, a write hook that can change what is stored, a locked
// state (every operation but containsKey refuses, as a locked keyring
// does), a failing state (every operation refuses, as an unreachable
// service does) and entries that stay after their removal.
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
    QCoro::Task<std::optional<SecretBytes>> read(std::string key) override {
        ++reads;
        if (readGate) {
            auto gate = *readGate;
            co_await gate;
        }
        refuseWhenLocked();
        const auto found = entries.find(key);
        if (found == entries.end() || unreadable.contains(key)) co_return std::nullopt;
        co_return SecretBytes(asBytes(found->second));
    }

    QCoro::Task<void> write(std::string key, SecretBytes value) override {
        refuseWhenLocked();
        ++writes;
        auto text = toString(value.view());
        entries[key] = onWrite ? onWrite(text) : text;
        co_return;
    }

    QCoro::Task<bool> containsKey(std::string key) override {
        if (failing) throw SecureKeyStoreUnavailable();
        co_return entries.contains(key);
    }

    QCoro::Task<void> remove(std::string key) override {
        refuseWhenLocked();
        ++removals;
        if (!keptAfterRemoval.contains(key)) entries.erase(key);
        co_return;
    }

    QCoro::Task<std::vector<std::string>> readAllNames() override {
        refuseWhenLocked();
        std::vector<std::string> names;
        for (const auto& entry : entries) names.push_back(entry.first);
        co_return names;
    }

    QCoro::Task<void> removeAll() override {
        refuseWhenLocked();
        ++removals;
        std::erase_if(entries, [this](const auto& entry) { return !keptAfterRemoval.contains(entry.first); });
        co_return;
    }

    std::map<std::string, std::string> entries;
    std::set<std::string> unreadable;
    std::set<std::string> keptAfterRemoval;
    std::optional<SharedResult<void>> readGate;
    std::function<std::string(const std::string&)> onWrite;
    bool locked = false;
    bool failing = false;
    int reads = 0;
    int writes = 0;
    int removals = 0;

private:
    void refuseWhenLocked() const {
        if (locked || failing) throw SecureKeyStoreUnavailable();
    }
};

}  // namespace ulvox::test
