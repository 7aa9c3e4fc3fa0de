// LocalFileVault: holder of the local-files key, the 32-byte key under which
// every encrypted local file wraps its own file key. The key lives in the
// secure key store; a scope record in the history database's feature
// records ("local_file_vault" / "native-v1": "1:" and the key's SHA-256)
// ties it to this database, so that a key store entry that belongs to other
// local data is refused instead of used. A key is created, or a surviving
// entry adopted by a new database, only where the caller allows it.
//
// The vault never hands its key out for keeps: use() lends each operation a
// fresh copy and wipes it when the operation ends. Key reads run one at a
// time in call order (two first uses cannot make two keys); the lent
// operations themselves run concurrently. Closing refuses new uses and waits
// for those in flight. The vault must be closed before it is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox {

class FeatureStore;

class LocalFileVault : public AppLifecycle {
public:
    static constexpr const char* kKeyEntry = "snwaz_wcetc_ytofr_darwgvyx_rcc_u5";
    static constexpr const char* kScopeNamespace = "local_file_vault";
    static constexpr const char* kScopeId = "native-v1";
    static constexpr const char* kClosed = "Local file vault closed";

    // Completes once a key store write is readable on this device; on Linux
    // (as on macOS) the Secret Service answers writes when they are done, so
    // the default completes at once.
    using ConfirmDeviceWrite = std::function<QCoro::Task<void>()>;

    LocalFileVault(FeatureStore& features, SecureKeyStore& keyStore, ConfirmDeviceWrite confirmDeviceWrite = {});
    LocalFileVault(const LocalFileVault&) = delete;
    LocalFileVault& operator=(const LocalFileVault&) = delete;
    ~LocalFileVault() override;

    // Reads the key (creating or adopting it only when `create` is true),
    // awaits operation(key) and wipes the key when it ends. StateError
    // "Local file vault closed" when the vault is closed before or during
    // the key read. `operation` is callable as (const SecretBytes&) ->
    // QCoro::Task<R>.
    template <typename Operation>
    auto use(Operation operation, bool create = false) {
        using R = typename std::invoke_result_t<Operation&, const SecretBytes&>::value_type;
        if (m_state->closed) return awaitUse<R>(SharedResult<R>::failed(StateError(kClosed)));
        auto key = queueKeyRead(create);
        return awaitUse<R>(
            m_active.run([state = m_state, key, operation = std::move(operation)]() mutable -> QCoro::Task<R> {
                return lend<R>(state, key, operation);
            }));
    }

    // Marks the vault closed and, once, waits until every pending use has
    // completed (their failures ignored). Later calls share the same close.
    QCoro::Task<void> onClose() override;

private:
    struct State {
        bool closed = false;
    };
    using SharedKey = std::shared_ptr<SecretBytes>;

    template <typename R>
    static QCoro::Task<R> awaitUse(SharedResult<R> result) {
        co_return co_await result;
    }

    template <typename R, typename Operation>
    static QCoro::Task<R> lend(std::shared_ptr<State> state, SharedResult<SharedKey> keyRead, Operation& operation) {
        SharedKey key;
        try {
            key = co_await keyRead;
        } catch (...) {
            // A close during the read wins over what the read ran into.
            if (state->closed) throw StateError(kClosed);
            throw;
        }
        struct Wipe {
            SharedKey key;
            ~Wipe() { key->wipe(); }
        } wipe{key};
        if (state->closed) throw StateError(kClosed);
        if constexpr (std::is_void_v<R>) {
            co_await operation(static_cast<const SecretBytes&>(*key));
        } else {
            co_return co_await operation(static_cast<const SecretBytes&>(*key));
        }
    }

    SharedResult<SharedKey> queueKeyRead(bool create);
    QCoro::Task<SharedKey> readKey(bool create);

    FeatureStore& m_features;
    SecureKeyStore& m_keyStore;
    ConfirmDeviceWrite m_confirmDeviceWrite;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    OperationChain m_keyQueue;
    std::optional<SharedResult<void>> m_closing;
    // Last member: the pending uses.
    TaskOwner m_active{kClosed};
};

}  // namespace ulvox
