// The history key: one random 32-byte key for the encrypted history, never on
// disk in the clear. The native shell keeps it as a 73-byte wrapped file
// ("readHistoryKeyFile", "storeHistoryKeyFile" on "com.ulvoxen/native_utils"),
// wrapped under a second random key in the secure store
// ("ulvox_local_history_wrapping_key_v1").
//
// AppleHistoryKey reads and unwraps the key (creating key, wrapping key and
// file when no history exists yet); DeviceHistoryKey lends it to one action
// and zero-fills it afterwards, so the clear key lives only as long as one
// action. Every failure is EncryptedHistoryUnavailable except the one that
// says the key is gone, LocalHistoryKeyMissing: no key file where one is
// required, or a key file whose wrapping key the store confirms absent. A
// store that cannot answer (locked, unreachable) is EncryptedHistoryUnavailable,
// never LocalHistoryKeyMissing, because the latter offers the user to erase
// the history. No failure deletes or replaces a file or an entry.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

class SecureKeyStore;

// The key lent to an action; use() zero-fills it in place when the action ends.
using HistoryKeyLoan = std::shared_ptr<SecretBytes>;

class AppleHistoryKey {
public:
    static constexpr const char* kWrappingKeyEntry = "ulvox_local_history_wrapping_key_v1";
    static constexpr const char* kDomain = "ulvox/local-history-key/v1";

    AppleHistoryKey(MethodChannel nativeUtils, SecureKeyStore& store)
        : m_nativeUtils(std::move(nativeUtils)), m_store(&store) {}

    // A new 32-byte copy of the key for the caller, who wipes it.
    QCoro::Task<SecretBytes> read(bool requireExisting) const;

private:
    QCoro::Task<SecretBytes> readUnchecked(bool requireExisting) const;
    QCoro::Task<SecretBytes> wrappingKey(bool mayCreate) const;
    QCoro::Task<std::optional<Bytes>> readFile() const;

    MethodChannel m_nativeUtils;
    SecureKeyStore* m_store;
};

class DeviceHistoryKey {
public:
    explicit DeviceHistoryKey(const AppleHistoryKey& key) : m_key(&key) {}

    // Reads the key and runs `action` (HistoryKeyLoan) -> QCoro::Task<R> with it;
    // the lent bytes are zero whether the action succeeded or failed.
    template <typename Action>
    auto use(Action action, bool requireExisting) const -> std::invoke_result_t<Action&, HistoryKeyLoan> {
        using R = typename std::invoke_result_t<Action&, HistoryKeyLoan>::value_type;
        auto reading = m_key->read(requireExisting);
        auto loan = std::make_shared<SecretBytes>(co_await reading);
        if (loan->size() != 32) {
            wipeMemory(loan->span());
            throw EncryptedHistoryUnavailable();
        }
        try {
            if constexpr (std::is_void_v<R>) {
                auto running = action(loan);
                co_await running;
                wipeMemory(loan->span());
            } else {
                auto running = action(loan);
                R value = co_await running;
                wipeMemory(loan->span());
                co_return value;
            }
        } catch (...) {
            wipeMemory(loan->span());
            throw;
        }
    }

private:
    const AppleHistoryKey* m_key;
};

// Chooses the process-wide cryptography provider. Apple systems install a
// native one; on Linux the in-process provider stays, so this does nothing.
QCoro::Task<void> configureAppCryptography();

}  // namespace ulvox
