/*
 * Keeps one core that decides which Bitchat parts may live, behind a runtime object that forwards
 * its calls to it. Mode changes, Bluetooth changes, history revisions and transport maintenance
 * meet in changed(), which retires what no longer holds, notifies the owner and starts the change
 * loop when none is kept. Callbacks hold the core weakly, while the loop, retry and close
 * coroutines hold it strongly until they end. A failure goes through fail(), after which no loop
 * starts until retry() clears the flag. Closing retires the parts at once, then awaits the loop, a
 * running retry, the run, the scope and the room in that order.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"

#include <chrono>
#include <utility>

#include <QCoroTask>
#include <QDateTime>

#include <sodium.h>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_log.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_change_loop.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_private_tunnel_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_tunnel_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_core.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox::bitchat {

namespace {

// Awaits a result without letting its failure out.
QCoro::Task<void> settled(std::optional<SharedResult<void>> result) {
    // An absent result counts as settled, so callers can pass m_loop or m_retrying as they are.
    // The parameter is a copy, which stays valid when the member is reset during the wait.
    if (!result) co_return;
    try {
        co_await *result;
    } catch (...) {
    }
}

}  // namespace

// --- the core

BitchatRuntimeCore::BitchatRuntimeCore(BitchatDiscoveryRuntime& owner, AppServices& services,
                                       std::shared_ptr<BitchatRuntimeMode> mode,
                                       std::shared_ptr<BitchatRuntimeTransport> transport,
                                       BitchatRuntimeErrorSink reportError, BitchatMediaOptimizer imagePreparer,
                                       BitchatMediaOptimizer voicePreparer, BitchatRuntimeOptions options)
    : m_owner(&owner),
      m_services(services),
      m_mode(std::move(mode)),
      m_transport(std::move(transport)),
      m_reportError(std::move(reportError)),
      m_imagePreparer(std::move(imagePreparer)),
      m_voicePreparer(std::move(voicePreparer)),
      m_options(std::move(options)) {
    // Defaults for the options that are called without a check later; an empty wallClock or random
    // would throw on its first call. The room factory, the relay factory and the timers stay as
    // given.
    if (!m_options.privateSide) m_options.privateSide = inertBitchatPrivateSide();
    if (!m_options.wallClock) {
        m_options.wallClock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
    if (!m_options.random) {
        m_options.random = [](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); };
    }
}

// The connections have no context object that would end them with the core, so they are cut by
// hand. Their handlers lock a weak pointer, and disconnecting one that was never made does
// nothing.
BitchatRuntimeCore::~BitchatRuntimeCore() {
    QObject::disconnect(m_modeChanges);
    QObject::disconnect(m_bluetoothChanges);
}

// A missing owner counts as closed, because a coroutine holding the core can outlive the runtime
// object.
bool BitchatRuntimeCore::closedOwner() const { return m_owner == nullptr || m_owner->isClosed(); }

// Looked up on first use and kept. The lookup may throw, so current() and close() wrap it.
DatabaseService& BitchatRuntimeCore::database() {
    if (m_database == nullptr) m_database = m_services.read<DatabaseService>().get();
    return *m_database;
}

// The database comes last, so a closing core or a closed owner answers before any lookup. A check
// that throws means false, not an error for the caller.
bool BitchatRuntimeCore::current() {
    try {
        return !m_closing && !closedOwner() && m_mode->current() && !m_transport->closed() && !database().isClosed();
    } catch (...) {
        return false;
    }
}

std::shared_ptr<BitchatRoom> BitchatRuntimeCore::room() {
    // A null answer does not mean m_room is empty: the member stays set so that changeOnce() can
    // retire the room and closeSteps() can close it.
    if (!m_room || !current() || !m_mode->canRead() || !m_room->current()) return nullptr;
    return m_room;
}

std::shared_ptr<BitchatPublicCache> BitchatRuntimeCore::publicMessages() {
    if (!m_publicMessages) {
        // The core owns the cache, so a strong capture here would keep both alive for good.
        std::weak_ptr<BitchatRuntimeCore> weak = weak_from_this();
        m_publicMessages = BitchatPublicCache::create(
            [weak] {
                const auto self = weak.lock();
                // A clock has no value to give once the core is gone, so it throws, while the
                // liveness check below can simply answer false.
                if (!self) throw StateError("Original Bitchat runtime retired");
                return self->database().incomingFileNow();
            },
            [weak] {
                const auto self = weak.lock();
                return self && self->current();
            });
    }
    return m_publicMessages;
}

std::int64_t BitchatRuntimeCore::wallClockMilliseconds() { return m_options.wallClock(); }

void BitchatRuntimeCore::random(std::span<std::uint8_t> out) { m_options.random(out); }

void BitchatRuntimeCore::notify() {
    if (!closedOwner()) m_owner->update();
}

void BitchatRuntimeCore::report(std::exception_ptr error) {
    if (!m_reportError) return;
    // The sink is outside code. Its exception stops here, since fail() still has to notify after
    // reporting.
    try {
        m_reportError("Bitchat: " + describeException(error));
    } catch (...) {
        qCWarning(lcBitchat) << "Bitchat error sink failed:"
                                << QString::fromStdString(describeException(std::current_exception()));
    }
}

void BitchatRuntimeCore::fail(std::exception_ptr error) {
    // Set before the retirements, because switching discovery off calls changed() again, and the
    // flag makes that call stop before it starts a loop. The retired parts stay in m_scope and
    // m_run, where retry() finds and closes them.
    m_failed = true;
    if (const auto scope = m_scope) scope->retire();
    if (const auto run = m_run) run->retire();
    report(error);
    notify();
}

void BitchatRuntimeCore::init() {
    if (m_initialized) return;
    // Also read by close(), which leaves the database alone when init() never ran.
    m_initialized = true;
    const std::weak_ptr<BitchatRuntimeCore> weak = weak_from_this();
    BitchatTunnelHooks tunnels;
    // The tunnels of the active persona's generation answer.
    tunnels.privateEgress = [weak](const std::string& contactId) -> std::optional<BitchatPrivateEgress> {
        // Looked up anew on each call, so a switch of the active persona generation takes effect
        // with the next one. A gap anywhere in the chain from core to tunnel gives no egress.
        const auto self = weak.lock();
        const auto run = self ? self->m_run : nullptr;
        const auto generation = run ? run->activeGeneration() : nullptr;
        const auto tunnel = generation ? generation->privateTunnel() : nullptr;
        if (!tunnel || !self->current()) return std::nullopt;
        return tunnel->borrowEgress(contactId);
    };
    // Shared by both public hooks. Without a tunnel they answer with an empty egress and an empty
    // set.
    const auto publicTunnel = [weak]() -> std::shared_ptr<BitchatPublicTunnelOwner> {
        const auto self = weak.lock();
        const auto run = self ? self->m_run : nullptr;
        const auto generation = run ? run->activeGeneration() : nullptr;
        if (!generation || !self->current()) return nullptr;
        return generation->publicTunnel();
    };
    tunnels.publicEgress = [publicTunnel] {
        const auto tunnel = publicTunnel();
        return tunnel ? tunnel->borrowEgress() : MeshPublicTunnelEgress{};
    };
    tunnels.publicIngresses = [publicTunnel] {
        const auto tunnel = publicTunnel();
        return tunnel ? tunnel->activeIngresses() : std::set<std::string>{};
    };
    // Binding comes before the subscriptions, so a refused binding throws before any of them
    // exists.
    m_transport->bindOwner([weak] { return closeHook(weak); }, [weak] { return maintenanceHook(weak); },
                           std::move(tunnels));
    m_modeChanges = QObject::connect(&m_mode->notifier(), &AppLifecycle::changed, [weak] {
        if (const auto self = weak.lock()) self->changed();
    });
    // The revision number is ignored: a new revision is only a reason to check everything again.
    database().setBitchatHistoryRevisionListener([weak](std::int64_t) {
        if (const auto self = weak.lock()) self->changed();
    });
    // Without a Bluetooth transport there is nothing to watch, and the other triggers still work.
    if (BleMeshTransport* bluetooth = m_transport->bluetooth()) {
        m_bluetoothChanges = QObject::connect(bluetooth, &BleMeshTransport::changes, [weak] {
            if (const auto self = weak.lock()) self->changed();
        });
    }
    // The first pass below does not wait for the mode. When the mode becomes ready, watchReady()
    // asks for another pass. Its result can be dropped because it turns a failed ready() into
    // fail() itself.
    SharedResult<void>::fromTask(watchReady(weak, m_mode->ready()));
    changed();
}

// Only the weak pointer lives across the wait, so a mode that never becomes ready does not keep
// the core alive.
QCoro::Task<void> BitchatRuntimeCore::watchReady(std::weak_ptr<BitchatRuntimeCore> weak, SharedResult<void> ready) {
    std::exception_ptr failure;
    try {
        co_await ready;
    } catch (...) {
        failure = std::current_exception();
    }
    const auto self = weak.lock();
    if (!self) co_return;
    if (failure) {
        self->fail(failure);
    } else {
        self->changed();
    }
}

// A core that is already gone has nothing left to close, so the transport gets a finished task.
QCoro::Task<void> BitchatRuntimeCore::closeHook(std::weak_ptr<BitchatRuntimeCore> weak) {
    const auto self = weak.lock();
    if (!self) co_return;
    const SharedResult<void> closing = self->close();
    co_await closing;
}

QCoro::Task<void> BitchatRuntimeCore::maintenanceHook(std::weak_ptr<BitchatRuntimeCore> weak) {
    const auto self = weak.lock();
    if (!self) co_return;
    // A throw from the pass marks the runtime failed and does not reach the transport's
    // maintenance. The task ends when the pass returns, without waiting for a loop it started.
    try {
        self->changed();
    } catch (...) {
        self->fail(std::current_exception());
    }
    co_return;
}

void BitchatRuntimeCore::changed() {
    // Retiring a run switches Bitchat discovery off, which the Bluetooth
    // transport reports as a change at once: such a call is folded into
    // the one running.
    if (m_changing) {
        m_changedAgain = true;
        return;
    }
    // The pass runs outside code, such as the owner's listeners, that may drop the last other
    // reference to the core.
    const auto self = shared_from_this();
    m_changing = true;
    // Calls made during a pass raise one flag, so three nested calls lead to one more pass, not
    // three.
    do {
        m_changedAgain = false;
        changeOnce();
    } while (m_changedAgain);
    m_changing = false;
}

void BitchatRuntimeCore::changeOnce() {
    // Local copies keep the three parts alive through the pass, even if a callback resets the
    // members.
    const auto scope = m_scope;
    const auto run = m_run;
    const auto room = m_room;
    if (scope && !scope->current()) scope->retire();
    if (run && !run->current()) run->retire();
    if (run) {
        // Iterates over a copy, so a relay refresh that changes the run's list cannot invalidate
        // the loop.
        const auto generations = run->generations();
        for (const auto& entry : generations) entry.second->refreshRelay();
    }
    if (room && !room->current()) room->retire();
    // Passes the checked room(), not the local copy. When reading is not allowed it is null, and
    // private data bound to any room is then retired.
    if (scope) scope->retireStalePrivateData(this->room());
    // Comes before the early returns, so listeners also learn of a failed or closing state.
    notify();
    if (m_failed || m_closing || closedOwner()) return;
    // With no run there is nothing to take down, so a runtime that is not current stays idle. A
    // leftover run still goes on to the loop.
    if (!current() && !m_run) return;
    // Raised before the check for a kept loop; when there is one, this mark is all the call leaves
    // for it.
    m_dirty = true;
    if (m_loop) return;
    startLoop();
}

void BitchatRuntimeCore::startLoop() {
    const SharedResult<void> loop = SharedResult<void>::fromTask(BitchatChangeLoop::run(shared_from_this()));
    // A loop that succeeded without suspending is not kept, as m_loop would then block the next
    // start. One that failed at once goes on to watchLoop(), which reports it.
    if (loop.isFinished() && !loop.isFailed()) return;
    // Must precede the watcher, which may run straight through for a finished loop and clear the
    // member. Set afterwards, m_loop would hold a dead loop.
    m_loop = loop;
    SharedResult<void>::fromTask(watchLoop(shared_from_this(), loop));
}

QCoro::Task<void> BitchatRuntimeCore::watchLoop(std::shared_ptr<BitchatRuntimeCore> self, SharedResult<void> loop) {
    std::exception_ptr failure;
    try {
        co_await loop;
    } catch (...) {
        failure = std::current_exception();
    }
    // Clears the member only if it still holds this loop, so a newer one is not lost.
    if (self->m_loop && self->m_loop->sameAs(loop)) self->m_loop.reset();
    if (failure) self->fail(failure);
}

SharedResult<void> BitchatRuntimeCore::retry() {
    if (m_retrying) return *m_retrying;
    SharedResult<void> result;
    // Stored before the steps start, since they may finish at once and then clear it by comparing
    // results.
    m_retrying = result;
    notify();
    SharedResult<void>::fromTask(retrySteps(shared_from_this(), result));
    return result;
}

QCoro::Task<void> BitchatRuntimeCore::retrySteps(std::shared_ptr<BitchatRuntimeCore> self, SharedResult<void> result) {
    try {
        // The old loop must end first, because it works on the same parts. Its failure was handled
        // by watchLoop(), so it does not fail the retry.
        co_await settled(self->m_loop);
        if (const auto run = self->m_run; run && !run->current()) {
            // The true argument lets the run repeat a close that failed before.
            const SharedResult<void> closing = run->close(true);
            co_await closing;
            // The member may have changed during the wait, so only the run closed here is dropped.
            if (self->m_run == run) self->m_run.reset();
        }
        if (const auto scope = self->m_scope; scope && !scope->current()) {
            const SharedResult<void> closing = scope->close(true);
            co_await closing;
            if (self->m_scope == scope) self->m_scope.reset();
        }
        // Reached only when the old parts have closed. If a close throws, the flag stays and the
        // runtime remains failed.
        self->m_failed = false;
        self->changed();
        // Waits on a copy, because watchLoop() resets the member. A failure of the new loop thus
        // also fails this retry.
        if (const std::optional<SharedResult<void>> loop = self->m_loop) co_await *loop;
        result.complete();
    } catch (...) {
        result.fail(std::current_exception());
    }
    // Cleared before notify(), so listeners that ask retrying() see that it has ended.
    if (self->m_retrying && self->m_retrying->sameAs(result)) self->m_retrying.reset();
    self->notify();
}

SharedResult<void> BitchatRuntimeCore::close() {
    // A running or successful close is shared. After a failed one the next call starts again: the
    // first call passes retryClose false, the second finds m_closed set and passes true to the run
    // and the scope.
    if (m_closed && !m_closeFailed) return *m_closed;
    const bool retryClose = m_closed.has_value();
    m_closeFailed = false;
    // Set before the retirements, so the changes they cause cannot start a new loop.
    m_closing = true;
    m_diagnostics->close();
    if (const auto scope = m_scope) scope->retire();
    if (const auto run = m_run) run->retire();
    if (const auto room = m_room) room->retire();
    if (m_publicMessages) m_publicMessages->retire();
    if (m_initialized) {
        QObject::disconnect(m_modeChanges);
        // The database may be unavailable by now, which must not stop the close.
        try {
            database().setBitchatHistoryRevisionListener({});
        } catch (...) {
            qCDebug(lcBitchat) << "Bitchat runtime closed without its database";
        }
    }
    notify();
    SharedResult<void> result;
    m_closed = result;
    SharedResult<void>::fromTask(closeSteps(shared_from_this(), retryClose, result));
    return result;
}

QCoro::Task<void> BitchatRuntimeCore::closeSteps(std::shared_ptr<BitchatRuntimeCore> self, bool retryClose,
                                                 SharedResult<void> result) {
    try {
        QObject::disconnect(self->m_bluetoothChanges);
        // The loop and a retry both use the run and the scope, so both must end before these are
        // closed. Their failures do not matter here.
        co_await settled(self->m_loop);
        co_await settled(self->m_retrying);
        if (const auto run = self->m_run) {
            const SharedResult<void> closing = run->close(retryClose);
            co_await closing;
        }
        if (const auto scope = self->m_scope) {
            const SharedResult<void> closing = scope->close(retryClose);
            co_await closing;
        }
        if (const auto room = self->m_room) {
            const SharedResult<void> closing = room->close();
            co_await closing;
        }
        self->m_roomRecovery.reset();
        // Given back only after every part has closed. If a step above throws, the binding remains
        // and a later close() can go through the steps again.
        self->m_transport->releaseOwner();
        if (self->m_owner) self->m_owner->finishClose();
        result.complete();
    } catch (...) {
        self->m_closeFailed = true;
        result.fail(std::current_exception());
    }
}

// --- the runtime

BitchatDiscoveryRuntime::BitchatDiscoveryRuntime(BitchatMediaOptimizer imagePreparer,
                                                 std::shared_ptr<BitchatRuntimeMode> mode,
                                                 BitchatRuntimeErrorSink reportError, BitchatRuntimeNotices notices,
                                                 AppServices& services,
                                                 std::shared_ptr<BitchatRuntimeTransport> transport,
                                                 BitchatMediaOptimizer voicePreparer, BitchatRuntimeOptions options)
    : AppComponent(services), m_mode(std::move(mode)), m_notices(std::move(notices)) {
    // The checks use m_mode, since the parameter has been moved from. Null arguments fail the same
    // test as a foreign graph.
    const bool sameGraph = m_mode && transport && &m_mode->services() == &services &&
                           m_mode->transportIdentity() == transport->identity() && transport->registeredIn(services);
    if (!sameGraph) throw ArgumentError(kForeignGraph);
    // Made only after the check. A constructor that throws runs no destructor, so the destructor
    // can rely on m_core being set.
    m_core = std::make_shared<BitchatRuntimeCore>(*this, services, m_mode, std::move(transport),
                                                  std::move(reportError), std::move(imagePreparer),
                                                  std::move(voicePreparer), std::move(options));
}

BitchatDiscoveryRuntime::~BitchatDiscoveryRuntime() {
    m_core->detach();
    // A destructor cannot await, so the parts are only retired, not closed. A core that is already
    // closing has done this itself.
    if (!m_core->closing()) {
        if (auto scope = m_core->scope()) scope->retire();
        if (auto run = m_core->run()) run->retire();
    }
}

void BitchatDiscoveryRuntime::onInit() { m_core->init(); }

QCoro::Task<void> BitchatDiscoveryRuntime::onClose() {
    const SharedResult<void> closing = m_core->close();
    co_await closing;
}

SharedResult<void> BitchatDiscoveryRuntime::close() { return m_core->close(); }

// Called by the core as the last step of its close, whether that began in onClose(), in close() or
// in the transport's hook.
void BitchatDiscoveryRuntime::finishClose() { closeLifecycle(); }

SharedResult<void> BitchatDiscoveryRuntime::retry() { return m_core->retry(); }

bool BitchatDiscoveryRuntime::current() { return m_core->current(); }

bool BitchatDiscoveryRuntime::running() {
    const auto run = m_core->run();
    return m_core->current() && run && run->ready();
}

bool BitchatDiscoveryRuntime::failed() const { return m_core->failed(); }

bool BitchatDiscoveryRuntime::retrying() const { return m_core->retrying(); }

std::shared_ptr<BitchatRoom> BitchatDiscoveryRuntime::room() { return m_core->room(); }

std::vector<BitchatPerson> BitchatDiscoveryRuntime::people() {
    if (!m_core->current()) return {};
    const auto run = m_core->run();
    const auto room = m_core->room();
    // Without a readable room nobody can be checked as an author, so the list is empty even if the
    // run hears people.
    if (!run || !room) return {};
    std::vector<BitchatPerson> allowed;
    for (auto& person : run->people()) {
        if (room->publicAuthorAllowed(person.peer)) allowed.push_back(std::move(person));
    }
    return allowed;
}

std::optional<BitchatPerson> BitchatDiscoveryRuntime::publicConversationPerson(const std::string& author) {
    const auto run = m_core->run();
    if (!run || !run->current()) return std::nullopt;
    const auto room = m_core->room();
    if (!room || !room->publicAuthorAllowed(author)) return std::nullopt;
    const std::optional<BitchatAuthorChoice> choice = room->authorChoice(author);
    // Stricter than people(): a muted author, or one without a choice, is left out here as well.
    if (!choice || choice->muted) return std::nullopt;
    const auto generation = run->activeGeneration();
    if (!generation) return std::nullopt;
    // Asks the presence directly, as run->people() can leave out peers of this application.
    return generation->presence().person(author);
}

std::shared_ptr<BitchatPersonaCycle> BitchatDiscoveryRuntime::borrowedPersonas() {
    const auto scope = m_core->scope();
    // Asking the scope can also retire it, when its conditions no longer hold.
    if (!m_core->current() || !scope || !scope->current()) return nullptr;
    return scope->cycle();
}

const std::shared_ptr<BitchatIngressDiagnostics>& BitchatDiscoveryRuntime::diagnostics() const {
    return m_core->diagnostics();
}

std::shared_ptr<BitchatDiscoveryRun> BitchatDiscoveryRuntime::activeRun() const { return m_core->run(); }

std::shared_ptr<BitchatPersonaScope> BitchatDiscoveryRuntime::personaScope() const { return m_core->scope(); }

}  // namespace ulvox::bitchat
