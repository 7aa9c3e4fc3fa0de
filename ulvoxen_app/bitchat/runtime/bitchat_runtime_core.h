// BitchatRuntimeCore: the state of one BitchatDiscoveryRuntime behind its
// QObject face, and the host its companions reach it through. The runtime
// keeps it alive; coroutines of the runtime keep it alive while they run.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"

namespace ulvox::bitchat {

// Has to be owned by a shared_ptr. The static coroutines take either a strong `self`, which keeps
// the core alive as long as their frame exists, or a `weak`, which has to be locked before each
// use and may come back null. A plain `this` in a suspended coroutine would keep nothing alive.
class BitchatRuntimeCore final : public BitchatRuntimeHost, public std::enable_shared_from_this<BitchatRuntimeCore> {
public:
    BitchatRuntimeCore(BitchatDiscoveryRuntime& owner, AppServices& services, std::shared_ptr<BitchatRuntimeMode> mode,
                       std::shared_ptr<BitchatRuntimeTransport> transport, BitchatRuntimeErrorSink reportError,
                       BitchatMediaOptimizer imagePreparer, BitchatMediaOptimizer voicePreparer,
                       BitchatRuntimeOptions options);
    ~BitchatRuntimeCore() override;

    // BitchatRuntimeHost
    bool current() override;
    // Dereferenced without a check, here and in transport(), so the constructor needs a non-null
    // mode and a non-null transport.
    BitchatRuntimeMode& mode() override { return *m_mode; }
    BitchatRuntimeTransport& transport() override { return *m_transport; }
    DatabaseService& database() override;
    std::shared_ptr<BitchatRoom> room() override;
    // Hands out a copy of the pointer, as run() does: the caller's copy keeps the object alive
    // even when the core drops or replaces its own. It is null while the core holds none.
    std::shared_ptr<BitchatPersonaScope> scope() override { return m_scope; }
    std::shared_ptr<BitchatDiscoveryRun> run() override { return m_run; }
    // A reference to the member itself, like those of the preparers, privateSide() and
    // relayFactory(): it is valid only while the core lives, so whoever needs the object longer
    // copies the pointer.
    const std::shared_ptr<BitchatIngressDiagnostics>& diagnostics() override { return m_diagnostics; }
    const BitchatMediaOptimizer& imagePreparer() override { return m_imagePreparer; }
    const BitchatMediaOptimizer& voicePreparer() override { return m_voicePreparer; }
    const BitchatPrivateSide& privateSide() override { return m_options.privateSide; }
    const BitchatRelayFactory& relayFactory() override { return m_options.relayFactory; }
    TimerFactory* timers() override { return m_options.timers; }
    std::int64_t wallClockMilliseconds() override;
    void random(std::span<std::uint8_t> out) override;
    void notify() override;
    void fail(std::exception_ptr error) override;
    void report(std::exception_ptr error) override;

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object; steps that need `self` or `weak` cannot start earlier.
    void init();
    void changed();
    SharedResult<void> close();
    SharedResult<void> retry();
    // The core can outlive its owner while a coroutine holds it, so after this call m_owner is
    // null and has to be tested before use.
    void detach() { m_owner = nullptr; }

    std::shared_ptr<BitchatPublicCache> publicMessages();
    bool failed() const { return m_failed; }
    // Looks at whether the optional is filled, not at whether its result is complete: a finished
    // retry counts as running until m_retrying is reset.
    bool retrying() const { return m_retrying.has_value(); }
    bool closing() const { return m_closing; }
    bool closedOwner() const;

private:
    // Reads and changes the private state below, so a rule about these fields has to hold in that
    // class too.
    friend class BitchatChangeLoop;

    void changeOnce();
    void startLoop();
    static QCoro::Task<void> watchLoop(std::shared_ptr<BitchatRuntimeCore> self, SharedResult<void> loop);
    static QCoro::Task<void> watchReady(std::weak_ptr<BitchatRuntimeCore> weak, SharedResult<void> ready);
    static QCoro::Task<void> retrySteps(std::shared_ptr<BitchatRuntimeCore> self, SharedResult<void> result);
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatRuntimeCore> self, bool retryClose,
                                        SharedResult<void> result);
    static QCoro::Task<void> closeHook(std::weak_ptr<BitchatRuntimeCore> weak);
    static QCoro::Task<void> maintenanceHook(std::weak_ptr<BitchatRuntimeCore> weak);

    BitchatDiscoveryRuntime* m_owner;
    AppServices& m_services;
    std::shared_ptr<BitchatRuntimeMode> m_mode;
    std::shared_ptr<BitchatRuntimeTransport> m_transport;
    BitchatRuntimeErrorSink m_reportError;
    BitchatMediaOptimizer m_imagePreparer;
    BitchatMediaOptimizer m_voicePreparer;
    BitchatRuntimeOptions m_options;
    std::shared_ptr<BitchatDiscoveryRun> m_run;
    std::shared_ptr<BitchatPersonaScope> m_scope;
    std::shared_ptr<BitchatRoom> m_room;
    std::optional<BitchatRoomRecovery> m_roomRecovery;
    std::shared_ptr<BitchatPublicCache> m_publicMessages;
    std::shared_ptr<BitchatIngressDiagnostics> m_diagnostics = std::make_shared<BitchatIngressDiagnostics>();
    DatabaseService* m_database = nullptr;
    // Destroying a Qt connection handle does not disconnect it; the two handles are what an
    // explicit disconnect needs.
    QMetaObject::Connection m_modeChanges;
    QMetaObject::Connection m_bluetoothChanges;
    std::optional<SharedResult<void>> m_loop;
    std::optional<SharedResult<void>> m_closed;
    std::optional<SharedResult<void>> m_retrying;
    bool m_closing = false;
    bool m_initialized = false;
    bool m_dirty = false;
    bool m_closeFailed = false;
    bool m_failed = false;
    bool m_changing = false;
    bool m_changedAgain = false;
};

}  // namespace ulvox::bitchat
