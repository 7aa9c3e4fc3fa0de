// An in-memory secure key store for tests: entries as text, an optional
// gate that holds reads until the test opens it, an entry that exists but
// cannot be read, and a write hook that can change what is stored.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/service/storage/settings/secure_key_store.h"

namespace ulvox::test {

class FakeSecureKeyStore : public SecureKeyStore {
public:
    QCoro::Task<std::optional<SecretBytes>> read(std::string key) override {
        ++reads;
        if (readGate) {
            auto gate = *readGate;
            co_await gate;
        }
        const auto found = entries.find(key);
        if (found == entries.end() || unreadable.contains(key)) co_return std::nullopt;
        co_return SecretBytes(asBytes(found->second));
    }

    QCoro::Task<void> write(std::string key, SecretBytes value) override {
        ++writes;
        auto text = toString(value.view());
        entries[key] = onWrite ? onWrite(text) : text;
        co_return;
    }

    QCoro::Task<bool> containsKey(std::string key) override { co_return entries.contains(key); }

    std::map<std::string, std::string> entries;
    std::set<std::string> unreadable;
    std::optional<SharedResult<void>> readGate;
    std::function<std::string(const std::string&)> onWrite;
    int reads = 0;
    int writes = 0;
};

}  // namespace ulvox::test
