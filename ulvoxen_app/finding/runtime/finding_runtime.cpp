/*
 * Builds the finding parts of one account, connects them and keeps them in step until it closes.
 * ready() runs initialize(), and until that has finished, operations such as query() and ring()
 * refuse. Incoming controls pass through receive() to the part that handles their method. Changes
 * in the parts pass through observe(), which re-checks them at once and then starts or joins a
 * refresh pass. Long work gets callbacks that repeat the checks made at its start, because the
 * account, a permission or the contact may change while a coroutine is suspended. close() refuses
 * new work first, then closes the parts and drains the stores.
 */
#include "ulvoxen_app/finding/runtime/finding_runtime.h"

#include <algorithm>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/ring/finding_ring_journal.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/ring/finding_ring_receiver.h"
#include "ulvoxen_app/finding/ring/finding_ring_sender.h"
#include "ulvoxen_app/finding/search/finding_feedback_controller.h"
#include "ulvoxen_app/finding/search/finding_search_platform.h"
#include "ulvoxen_app/finding/search/finding_search_receiver.h"
#include "ulvoxen_app/finding/search/finding_uwb_coordinator.h"
#include "ulvoxen_app/finding/search/finding_uwb_preference.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding {

namespace {

// Uppercase digits are refused, not folded: profileCurrent() compares the account with the mesh
// identity as plain text, so a second spelling of the same value would not match.
bool validRuntimeAccount(const std::string& account) {
    return account.size() == 64 &&
           std::all_of(account.begin(), account.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Construction claims no ownership and builds no part; that waits for ready(). A malformed account
// throws here, before anything has been opened.
FindingRuntime::FindingRuntime(FindingRuntimeInputs inputs)
    : m_inputs(std::move(inputs)), m_ports(*m_inputs.ports), m_work("Finding runtime closed") {
    if (!m_inputs.database || !m_inputs.ports) throw ArgumentError("Finding runtime without its services");
    if (!validRuntimeAccount(m_inputs.account)) throw ArgumentError(kInvalidFindingPermissionOwner);
}

// Only cuts the signals and change streams, since a destructor cannot wait for work in flight;
// onClose() does that. After close() both lists are already empty.
FindingRuntime::~FindingRuntime() {
    *m_alive = false;
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    for (const auto& unsubscribe : m_unsubscribe) {
        if (unsubscribe) unsubscribe();
    }
}

// ---------------------------------------------------------------- profile

bool FindingRuntime::profileCurrent() {
    if (m_closed) return false;
    try {
        // m_ownership is empty until initialize() has awaited it, so nothing counts as current
        // before then. Every later condition can also turn false while the runtime lives: the
        // lock, the transport, the identity or the caller's own check. A caller's check that was
        // not supplied counts as no, and so does an exception from any of them.
        if (!m_ownership || !m_ownership->holdsLock()) return false;
        if (!m_ports.transportOpen()) return false;
        const auto identity = m_ports.meshIdentityId();
        if (!identity || *identity != m_inputs.account) return false;
        return m_inputs.profileCurrent && m_inputs.profileCurrent();
    } catch (...) {
        return false;
    }
}

// The parts hold this as their own check, so they see it turn false as soon as close() sets its
// flags, before any of them is closed.
bool FindingRuntime::accountCurrent() { return !m_closingParts && profileCurrent(); }

// Beacon mode that forbids ordinary use holds queued rings back: the sender
// passes over them (keeping them queued) until a refresh resumes it.
bool FindingRuntime::ordinaryAllowed() {
    try {
        // An error counts as not allowed: the commands stay queued, and a later refresh asks
        // again.
        return m_ports.ordinaryUse();
    } catch (...) {
        return false;
    }
}

// initialize() calls this after its awaits, because the account may stop being current while a
// store or the host loads. Going on would build the next parts for an account that no longer
// holds.
void FindingRuntime::check() {
    if (!accountCurrent()) throw FeatureAdmissionCancelled();
}

void FindingRuntime::report(std::exception_ptr error) noexcept {
    if (!error || !m_inputs.errorSink) return;
    // This is called from catch blocks and is noexcept, so an exception leaving the sink would end
    // the process. It is dropped instead.
    try {
        m_inputs.errorSink(error);
    } catch (...) {
    }
}

std::optional<std::string> FindingRuntime::challenge(const FindingContactPort& port, const FindingControl& query,
                                                     const LocalFindingPermission& permission) {
    // The responder is built before the search receiver, so the receiver is looked up at each
    // call. Without it there is no ticket to give.
    if (!m_searchReceiver) return std::nullopt;
    return m_searchReceiver->issueTicket(port, query, permission);
}

std::optional<std::string> FindingRuntime::beaconName(const FindingContactPort& port) {
    if (!m_inputs.beaconName) return std::nullopt;
    return m_inputs.beaconName(port);
}

// Resolves a contact to a port usable now. A contact without a finding fingerprint has none, and a
// lookup that throws counts as none too, so a pass over many contacts, as in announce(), skips
// that one and goes on.
std::optional<FindingContactPort> FindingRuntime::contact(const std::string& peer) {
    if (!accountCurrent()) return std::nullopt;
    try {
        if (!m_ports.findingFingerprint(peer)) return std::nullopt;
        return m_ports.contactPort(peer);
    } catch (...) {
        return std::nullopt;
    }
}

// ------------------------------------------------------------ availability

bool FindingRuntime::available() {
    // m_started is set at the end of initialize(), when all parts exist. That is why the methods
    // below can use m_host without a null test once available() has answered yes.
    return m_started && accountCurrent() && m_permissions && m_permissions->available() && m_remote &&
           m_remote->available() && m_outbox && m_outbox->available();
}

bool FindingRuntime::canReceiveSearch() { return available() && m_host->available() && m_host->searchCapable(); }

bool FindingRuntime::canReceiveRing() { return available() && m_ringReceiver && m_ringReceiver->available(); }

// Preparing needs only the host's own word, while starting also needs the host available and able
// to run a lost session. A held session blocks both, so there is one at a time until its forget
// callback clears m_lost.
bool FindingRuntime::canPrepareLost() { return available() && m_host->canPrepareLost() && !m_lost; }

bool FindingRuntime::canStartLost() {
    return available() && m_host->available() && m_host->lostCapable() && !m_lost;
}

// ---------------------------------------------------------- initialisation

SharedResult<void> FindingRuntime::ready() {
    // A first call after close() gets a failed result without giving work to m_work. The result is
    // kept in either case, so later callers share one initialization, and one that failed is not
    // tried again.
    if (!m_ready && m_closed) m_ready = SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (!m_ready) {
        m_ready = m_work.run([this]() -> QCoro::Task<void> { co_await initialize(); }, "finding runtime ready");
    }
    return *m_ready;
}

QCoro::Task<void> FindingRuntime::initialize() {
    if (m_closed) throw FeatureAdmissionCancelled();
    // Ownership comes first because profileCurrent() needs the held lock, and the repositories
    // built below ask it through their current callback. The account is tested again after the
    // wait, as the runtime may have closed during it.
    auto owning = m_inputs.ownership();
    m_ownership = co_await std::move(owning);
    if (m_closed || !profileCurrent()) throw FeatureAdmissionCancelled();

    m_store = std::make_unique<FeatureStore>(*m_inputs.database);
    const auto current = [this] { return accountCurrent(); };
    auto& directory = m_ports.directory();
    const auto clock = [this] { return m_ports.now(); };
    m_permissions = std::make_unique<FindingPermissionRepository>(directory, current, m_inputs.account, *m_store);
    m_remote = std::make_unique<FindingRemotePermissions>(directory, current, m_inputs.account, *m_store);
    m_outbox = std::make_unique<FindingRingOutbox>(current, *m_store, directory, clock, m_inputs.account);
    m_journal = std::make_shared<FindingRingJournal>(current, *m_store, m_inputs.account);

    {
        // A store that fails to load throws out of here: ready() then fails and m_started stays
        // false, so no operation runs on records that were only partly read.
        const SharedResult<void> loading = m_permissions->ready();
        co_await loading;
    }
    {
        const SharedResult<void> loading = m_remote->ready();
        co_await loading;
    }
    {
        const SharedResult<void> loading = m_outbox->ready();
        co_await loading;
    }

    check();
    const std::weak_ptr<bool> alive = m_alive;
    // The host may call back at any later time, so its callbacks test the weak m_alive before they
    // touch this object and do nothing once it is gone.
    m_host = m_inputs.makeHost(m_inputs.account, [this, alive](std::exception_ptr error) {
        if (alive.lock()) report(error);
    }, m_ownership);
    // Bound before the host initializes, so that a withdrawal it raises during that step already
    // reaches the stored permissions.
    m_host->bindNativeWithdrawals([this, alive](FindingNativeRevocation revocation) -> QCoro::Task<void> {
        if (!alive.lock()) co_return;
        co_await withdrawNative(std::move(revocation));
    });
    {
        // The result is awaited but its value is not used. The runtime starts either way, and the
        // methods that depend on the host ask its available() for themselves.
        const SharedResult<bool> claiming = m_host->initialize();
        co_await claiming;
    }

    check();
    const auto runtimeCurrent = [this] { return accountCurrent(); };
    // The search receiver is created further down, so the callback reads the member at call time
    // and gives an empty list until then.
    m_uwbPorts = std::make_unique<HostUwbPorts>(
        m_host, runtimeCurrent,
        [this] { return m_searchReceiver ? m_searchReceiver->activeSearches() : std::vector<std::shared_ptr<FindingSearchWork>>{}; },
        [this](const FindingSearchWork& work) {
            return m_inputs.preciseBody ? m_inputs.preciseBody(work) : std::optional<std::string>();
        });
    m_uwbPreference = std::make_unique<FindingUwbPreference>(*m_uwbPorts, *m_store, m_inputs.account);
    // The preference is not essential: a failed load is reported and initialization goes on
    // without it. Cancellation passes through, so that work being closed ends here and builds
    // nothing more.
    try {
        const SharedResult<void> loading = m_uwbPreference->ready();
        co_await loading;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        report(std::current_exception());
    }

    check();
    m_queries = std::make_unique<FindingPermissionQueries>(directory, current, clock, *this);
    m_responder = std::make_unique<FindingPermissionResponder>(this, this, clock, *this, *m_permissions);
    // ordinaryAllowed() is asked before queuedCurrent(), so while ordinary use is held back a
    // queued stop waits as well, although queuedCurrent() lets stops pass without looking at the
    // permission.
    m_sender = std::make_unique<FindingRingSender>(
        *m_outbox, [this](const std::string& peer) { return contact(peer); },
        [this](const QueuedFindingRing& ring) { return ordinaryAllowed() && queuedCurrent(ring); }, *this);
    m_ringReceiver = std::make_unique<FindingRingReceiver>(
        [this, alive](std::shared_ptr<FindingRingWork> work, FindingNativeCallback ended) {
            if (!work) throw FeatureAdmissionCancelled();
            auto presentation = m_inputs.ringPresentation(*work);
            // Taken out before work is moved into the host, because the withdraw callback may run
            // long after this call and still has to name the permission to withdraw.
            const LocalFindingPermission permission = work->permission();
            FindingNativeCallback withdraw = [this, alive, permission]() -> QCoro::Task<void> {
                if (!alive.lock()) co_return;
                co_await withdrawAdmitted(permission);
            };
            return m_host->reserveRing(std::move(work), std::move(presentation), std::move(ended),
                                       std::move(withdraw));
        },
        m_journal, [this] { return accountCurrent() && m_host->available(); }, *this, *m_permissions, m_ownership);

    HostSearchReceiverPorts::Hooks hooks;
    hooks.runtimeCurrent = runtimeCurrent;
    hooks.accessRevision = [this](const std::string& peer) { return m_ports.directory().accessRevision(peer); };
    hooks.presentation = [this](const FindingSearchWork& work) { return m_inputs.searchPresentation(work); };
    hooks.openRole = [this](const FindingContactPort& port, std::function<bool()> held) {
        return m_ports.openTargetRole(port, std::move(held));
    };
    // The hook cannot wait, so the withdrawal runs as a task of m_work, which close() ends. Nobody
    // awaits that task, hence the errors are reported inside it.
    hooks.withdrawn = [this, alive](const LocalFindingPermission& permission) {
        if (!alive.lock()) return;
        m_work.start([this, permission]() -> QCoro::Task<void> {
            try {
                co_await withdrawAdmitted(permission);
            } catch (...) {
                report(std::current_exception());
            }
        }, "finding native withdrawal");
    };
    m_searchPorts = std::make_unique<HostSearchReceiverPorts>(m_host, std::move(hooks));
    m_searchReceiver = std::make_unique<FindingSearchReceiver>(*m_searchPorts, *m_permissions, clock, *this);
    m_searchClient = std::make_unique<FindingSearchClient>(m_ports.seekerPorts(), m_ports.timers(), clock,
                                                           m_inputs.account, *this);
    m_coordinator = std::make_unique<FindingUwbCoordinator>(*m_uwbPorts, *m_searchClient, clock, m_inputs.account,
                                                            *this);
    // The coordinator takes the client in its constructor, so the client can learn of it only
    // afterwards, through this hook. The receiver is linked in the same way, and both hooks pass
    // over a coordinator that is not there.
    m_searchClient->setSessionHook([this](const auto& session) {
        if (m_coordinator) m_coordinator->admitSource(session);
    });
    m_searchReceiver->setTargetHook([this](const auto& work, const auto& port) {
        if (m_coordinator) m_coordinator->admitTarget(work, port);
    });
    m_feedbackPorts = std::make_unique<HostFeedbackPorts>(m_host, runtimeCurrent);
    m_feedback = std::make_unique<FindingFeedbackController>(*m_feedbackPorts, *m_searchClient, clock, *this);

    // Attached after all the parts exist, since receive() uses them without null tests. There is
    // no suspension from here to the end, so other events cannot come in between; a control
    // delivered within this very call is refused, as m_started is still false.
    m_detach = m_ports.attachReceiver([this, alive](FindingContactPort port, FindingControl control) -> QCoro::Task<void> {
        if (!alive.lock()) throw FeatureAdmissionCancelled();
        co_await receive(std::move(port), std::move(control));
    });
    m_started = true;

    const auto observed = [this, alive] {
        if (alive.lock()) observe();
    };
    // Connected only now because observe() does nothing before m_started. The call at the end of
    // this method makes up for changes that came while the parts were loading.
    m_connections.push_back(connect(m_permissions.get(), &FindingPermissionRepository::changed, this, observed));
    m_connections.push_back(connect(m_remote.get(), &FindingRemotePermissions::changed, this, observed));
    m_connections.push_back(connect(m_journal.get(), &FindingRingJournal::changed, this, observed));
    m_connections.push_back(connect(m_searchReceiver.get(), &FindingSearchReceiver::changed, this, observed));
    m_connections.push_back(connect(m_outbox.get(), &FindingRingOutbox::changed, this, observed));
    for (const auto& stream : m_inputs.changes) {
        // Each stream returns the function that ends its subscription. They are kept because a
        // stream could otherwise go on calling into a runtime that has closed.
        if (stream) m_unsubscribe.push_back(stream(observed));
    }
    observe();
}

// ------------------------------------------------------------- withdrawals

QCoro::Task<void> FindingRuntime::withdrawAdmitted(LocalFindingPermission permission) {
    // The withdrawal is called first and awaited last, so the ring and search receivers re-check
    // their work without waiting for it to be stored. withdrawNative() awaits first, so there they
    // look at the permission after the withdrawal is done.
    auto withdrawing = m_permissions->withdraw(std::move(permission));
    if (m_ringReceiver) m_ringReceiver->retireInvalid();
    if (m_searchReceiver) m_searchReceiver->maintain();
    co_await std::move(withdrawing);
}

QCoro::Task<void> FindingRuntime::withdrawNative(FindingNativeRevocation revocation) {
    co_await m_permissions->withdrawNative(std::move(revocation));
    if (m_ringReceiver) m_ringReceiver->retireInvalid();
    if (m_searchReceiver) m_searchReceiver->maintain();
}

// ------------------------------------------------------------- keeping step

void FindingRuntime::maintainParts() {
    // Lets each part drop what no longer holds, with nothing awaited in between. observe() calls
    // it straight after a change, and refreshBody() again after its awaits, because the
    // revocations and the host's refresh may have altered what the parts rely on.
    if (m_ringReceiver) m_ringReceiver->retireInvalid();
    if (m_searchReceiver) m_searchReceiver->maintain();
    if (m_searchClient) m_searchClient->refresh();
    if (m_coordinator) m_coordinator->maintain();
    if (m_queries) m_queries->refresh();
    if (m_lost) m_lost->refresh();
}

// Deals with a change in two stages. Stale work is dropped at once, within the signal, while
// revocations and other work that has to wait go to refresh(). An error in the first stage is
// reported and does not keep the second from running.
void FindingRuntime::observe() {
    if (!m_started || m_closed) return;
    try {
        maintainParts();
        m_ports.refreshPresence();
    } catch (...) {
        report(std::current_exception());
    }
    const SharedResult<void> refreshing = refresh();
    const std::weak_ptr<bool> alive = m_alive;
    // A signal handler cannot wait, so a separate task watches the refresh and reports its
    // failure. Waiting with the token of m_work lets closing end the watch without waiting for the
    // refresh itself.
    m_work.start([this, alive, refreshing]() -> QCoro::Task<void> {
        try {
            co_await refreshing.wait(m_work.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            if (alive.lock()) report(std::current_exception());
        }
    }, "finding observed refresh");
}

SharedResult<void> FindingRuntime::refresh() {
    if (!m_started || m_closed || !accountCurrent()) return SharedResult<void>::completed();
    // A call during a pass does not start a second one. It sets the flag, and refreshBody() goes
    // round once more when it reaches its end. Three calls during the same round therefore cost
    // one further round, not three.
    m_refreshAgain = true;
    if (m_refreshing) return *m_refreshing;
    auto running = m_work.run([this]() -> QCoro::Task<void> {
        // Giving way first lets a burst of changes in one turn of the event loop share a pass. It
        // also means that the slot below is filled before the body runs.
        co_await yieldToEventLoop();
        co_await refreshBody();
    }, "finding refresh");
    // A run that is already over is handed back but not kept, since there is no pass left for
    // later callers to join.
    if (running.isFinished()) return running;
    m_refreshing = running;
    const std::weak_ptr<bool> alive = m_alive;
    m_work.start([this, alive, running]() -> QCoro::Task<void> {
        try {
            co_await running.wait(m_work.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
        }
        // Frees the slot only if it still holds this run, so a newer pass keeps its own. The
        // failure itself is dropped in this task because whoever holds the shared result still
        // sees it.
        if (alive.lock() && m_refreshing && m_refreshing->sameAs(running)) m_refreshing.reset();
    }, "finding refresh slot");
    return running;
}

// These are the kinds of live work that call for a host refresh even when no contact holds a
// grant.
bool FindingRuntime::hostHoldsLive() const {
    return m_host && (m_host->feedback() || m_host->pointCapture() || m_host->lost() || m_host->uwb());
}

QCoro::Task<void> FindingRuntime::refreshBody() {
    do {
        // Cleared at the start of the round, not at its end: a change that comes in during one of
        // the awaits below sets it again and so brings another round.
        m_refreshAgain = false;
        ++m_refreshRuns;
        // Grants given under a fingerprint the contact no longer stands under.
        for (const auto& [peer, permission] : m_permissions->records()) {
            if (!permission->grants()) continue;
            std::optional<std::string> standing;
            try {
                standing = m_ports.directory().standingFingerprint(peer);
            } catch (...) {
                // An error leaves the grant in place, since a failed lookup says nothing about the
                // contact. A lookup that succeeds but finds no standing fingerprint does revoke it
                // below.
                continue;
            }
            if (standing && *standing == permission->fingerprint()) continue;
            // Withdrawing a grant needs no port and no user check, so the admission given here is
            // always true.
            co_await m_permissions->setAllowed(peer, false, [] { return true; }, *permission);
        }
        // Queued rings whose footing changed. The owned intents are read
        // once per pass and grouped by contact: asking them again for every
        // queued ring made a pass quadratic in the number of contacts.
        {
            std::map<std::string, std::vector<QueuedFindingRing>> intents;
            for (auto& intent : m_outbox->ownedIntents()) intents[intent.peer].push_back(std::move(intent));
            std::set<std::string> seen;
            for (const auto& queued : m_outbox->pending()) {
                // retirePeer() acts on the whole contact, so the first pending command of a
                // contact is enough to decide.
                if (!seen.insert(queued.peer).second) continue;
                std::optional<std::string> standing;
                try {
                    standing = m_ports.directory().standingFingerprint(queued.peer);
                } catch (...) {
                    // Unlike the grants above, a failed lookup counts here as no standing
                    // fingerprint, and the contact's queued commands are retired.
                    standing.reset();
                }
                const auto owned = intents.find(queued.peer);
                if (!standing || *standing != queued.fingerprint) {
                    co_await m_outbox->retirePeer(queued.peer);
                } else if (owned != intents.end() && adviceChanged(queued.peer, owned->second)) {
                    co_await m_outbox->retirePeer(queued.peer);
                }
            }
        }
        // The awaits above may have let close() begin or the account change, so nothing further is
        // touched without asking again.
        if (m_closed || !accountCurrent()) co_return;

        bool grants = false;
        for (const auto& [peer, permission] : m_permissions->records()) grants = grants || permission->grants();
        // With no live work and no grant in any record there is nothing that needs the host, and
        // its refresh is left out.
        if (hostHoldsLive() || grants) {
            const SharedResult<bool> refreshing = m_host->refresh();
            co_await refreshing;
        }
        if (m_closed || !accountCurrent()) co_return;
        maintainParts();
        // Sending comes last in the round, when outdated grants and rings have been withdrawn, so
        // announcements and rings go out from the settled records.
        if (ordinaryAllowed()) {
            announce();
            m_sender->resume();
        }
    } while (m_refreshAgain && !m_closed && accountCurrent());
}

// ----------------------------------------------------------- announcements

bool FindingRuntime::pendingStill(const FindingPermission& permission) const {
    // Asks the store's present list and does not rely on the caller's copy. Once a permission has
    // left that list, announceOne() stops sending it and does not mark it.
    if (!m_permissions || !m_permissions->available()) return false;
    for (const auto& pending : m_permissions->pendingAnnouncements()) {
        if (pending == permission) return true;
    }
    return false;
}

// Starts an announcement for each pending permission whose contact has a port and no announcement
// in flight. Each one calls this method again when it ends, so contacts passed over at the limit
// get their turn.
void FindingRuntime::announce() {
    if (m_closed || !accountCurrent() || !m_permissions || !m_permissions->available()) return;
    try {
        if (m_ports.beaconFencesOrdinary()) return;
    } catch (...) {
        // Not knowing whether the beacon forbids ordinary traffic counts as forbidden, so nothing
        // is sent. The permissions stay pending for a later call.
        return;
    }
    const auto pending = m_permissions->pendingAnnouncements();
    std::set<std::string> peers;
    for (const auto& permission : pending) peers.insert(permission->peer());
    std::erase_if(m_lastAnnouncements, [&](const auto& entry) { return !peers.contains(entry.first); });
    const ProtocolTime now = m_ports.now();
    for (const auto& permission : pending) {
        if (m_announcing.size() >= kAnnouncementLimit) return;
        const std::string& peer = permission->peer();
        if (m_announcing.contains(peer)) continue;
        const auto last = m_lastAnnouncements.find(peer);
        // The waiting time holds only for the same record: a changed permission goes out at once.
        // A clock set back before the last attempt also lets it go, as the difference would
        // otherwise stay negative and under the limit.
        if (last != m_lastAnnouncements.end() && last->second.record == permission &&
            now - last->second.at < kAnnouncementRepeat && now >= last->second.at) {
            continue;
        }
        const auto port = contact(peer);
        if (!port) continue;
        // Noted before the outcome is known, so an announcement that fails waits the full interval
        // as well and the call at the end of announceOne() does not repeat it at once.
        m_lastAnnouncements[peer] = LastAnnouncement{now, permission};
        // Takes the contact's slot while the task is being started. If the task is already over
        // when run() returns, the slot is given back just below; otherwise the real result
        // replaces this one.
        m_announcing[peer] = SharedResult<void>();
        const auto done = m_work.run([this, peer, permission, port = *port]() -> QCoro::Task<void> {
            co_await announceOne(peer, permission, port);
        }, "finding announcement");
        if (done.isFinished()) {
            m_announcing.erase(peer);
            continue;
        }
        m_announcing[peer] = done;
    }
}

QCoro::Task<void> FindingRuntime::announceOne(std::string peer, FindingPermission permission,
                                              FindingContactPort port) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        // Giving way first lets announce() store the result in m_announcing before this coroutine
        // can reach the line that erases it.
        co_await yieldToEventLoop();
        if (!alive.lock()) co_return;
        const auto allowed = port.allowed;
        // The port receives this too, so the answer can turn to no during the send: when the
        // account stops being current, the port's own check fails or the permission is no longer
        // pending.
        const auto holds = [this, alive, allowed, permission] {
            return alive.lock() && accountCurrent() && checkHolds(allowed) && pendingStill(permission);
        };
        if (holds()) {
            co_await port.send(permission->control(), holds);
            // Asked again after the send. If the permission was replaced in the meantime, the old
            // one must not be marked, and the new one stays pending for an announcement of its
            // own.
            if (alive.lock() && holds()) co_await m_permissions->markAnnounced(permission);
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (alive.lock()) report(std::current_exception());
    }
    // The runtime may have gone during the send, so this is tested before the members are touched.
    // The slot is freed before announce() runs, or the contact would be passed over as still busy.
    if (!alive.lock()) co_return;
    m_announcing.erase(peer);
    announce();
}

// ---------------------------------------------------------------- dispatch

bool FindingRuntime::remoteMatches(const std::string& peer, const std::string& fingerprint, const std::string& grant,
                                   std::int64_t revision) {
    if (!m_remote || !m_remote->available()) return false;
    // One record, not a copy of them all: this runs for every queued ring.
    const auto stored = m_remote->recordOf(peer);
    // The stored permission can refuse a grant but need not confirm it: no record, or one under
    // another fingerprint, passes. For a grant of revision 5, a stored revision 4 passes because
    // the stored word is older, and 6 refuses because it is newer. An equal 5 passes only if it
    // grants under the same identifier. A conflicting permission refuses at any revision.
    if (!stored) return true;
    if (stored->fingerprint() != fingerprint) return true;
    const auto held = m_remote->forPeer(peer);
    if (!held || held->conflicted()) return false;
    if (held->revision() < revision) return true;
    if (held->revision() != revision || !held->grants()) return false;
    return held->control().id() == grant;
}

bool FindingRuntime::queuedCurrent(const QueuedFindingRing& ring) {
    if (m_closingParts || !profileCurrent()) return false;
    // A stop needs no grant, because it only ends ringing. It still needs the current profile,
    // which was tested above.
    if (ring.control.method() == FindingMethod::ringStop) return true;
    return remoteMatches(ring.peer, ring.fingerprint, ring.control.grant().value_or(std::string()),
                         ring.control.revision());
}

// Tells whether a known permission no longer supports a ring this device has asked for. With
// nothing known of the contact the answer is no, and stops are not looked at. The intents come
// from the caller so that refreshBody() can group one read for all contacts.
bool FindingRuntime::adviceChanged(const std::string& peer, const std::vector<QueuedFindingRing>& intents) {
    if (!m_remote || !m_remote->forPeer(peer)) return false;
    for (const auto& intent : intents) {
        if (intent.peer != peer || intent.control.method() != FindingMethod::ring) continue;
        if (m_closingParts || !profileCurrent() ||
            !remoteMatches(intent.peer, intent.fingerprint, intent.control.grant().value_or(std::string()),
                           intent.control.revision())) {
            return true;
        }
    }
    return false;
}

QCoro::Task<void> FindingRuntime::retireChangedAdvice(std::string peer) {
    if (adviceChanged(peer, m_outbox->ownedIntents())) co_await m_outbox->retirePeer(peer);
}

QCoro::Task<void> FindingRuntime::receive(FindingContactPort port, FindingControl control) {
    // Refuses by throwing, so the caller can tell a control that was not taken from one that was
    // handled. This also keeps the parts used below from being reached before they exist.
    if (!accountCurrent() || !m_started) throw FeatureAdmissionCancelled();
    switch (control.method()) {
        case FindingMethod::permission: {
            // Copied before the port is moved away, as the contact is needed once more after the
            // await.
            const std::string peer = port.peerId;
            co_await m_remote->receive(std::move(port), std::move(control));
            // The order matters: the new permission is stored first, then seeker sessions re-check
            // against it, and last the queued rings it no longer supports are retired.
            m_searchClient->refresh();
            co_await retireChangedAdvice(peer);
            break;
        }
        case FindingMethod::status: {
            // Only a status that m_queries accepts may touch queued rings; another one ends here
            // without effect.
            if (!m_queries->receive(port, control)) break;
            // The contact's first owned intent decides. A stop stays queued whatever the status
            // says. A ring stays only if the status is positive and names the same grant and
            // revision: for a ring under revision 3, a positive status of revision 4 retires it.
            for (const auto& intent : m_outbox->ownedIntents()) {
                if (intent.peer != port.peerId) continue;
                if (intent.control.method() != FindingMethod::ring) break;
                if (control.state().value_or(false) && control.grant() == intent.control.grant() &&
                    control.revision() == intent.control.revision()) {
                    break;
                }
                co_await m_outbox->retirePeer(port.peerId);
                break;
            }
            break;
        }
        case FindingMethod::query:
            co_await m_responder->receive(std::move(port), std::move(control));
            break;
        case FindingMethod::search:
        case FindingMethod::stop:
        case FindingMethod::probe:
            co_await m_searchReceiver->receive(std::move(port), std::move(control));
            break;
        case FindingMethod::searchAck:
        case FindingMethod::probeReply:
            m_searchClient->receive(port, control);
            break;
        case FindingMethod::ring:
        case FindingMethod::ringStop:
            co_await m_ringReceiver->receive(std::move(port), std::move(control));
            break;
        case FindingMethod::ringAck:
            co_await m_outbox->acknowledge(std::move(port), std::move(control));
            break;
        case FindingMethod::uwbOffer:
        case FindingMethod::uwbAnswer:
        case FindingMethod::uwbStop:
            co_await m_coordinator->receive(std::move(port), std::move(control));
            break;
        case FindingMethod::beaconExitRequest:
        case FindingMethod::beaconExitChallenge:
        case FindingMethod::beaconExitConfirm:
        case FindingMethod::beaconExitAck:
            // The beacon exit handler is optional. Without one the control is refused, not
            // silently taken as handled.
            if (!m_inputs.beaconExit) throw FeatureAdmissionCancelled();
            co_await m_inputs.beaconExit(std::move(port), std::move(control));
            break;
    }
}

QCoro::Task<void> FindingRuntime::drainBeaconWork() {
    if (!m_started) co_return;
    // The lost session of the ordinary device goes before the beacon's.
    co_await closeLost();
    // The parts first retire what no longer holds. The retries below then wait, one part after
    // another, for the cleanup that is still owed.
    maintainParts();
    co_await m_ringReceiver->retryCleanup();
    co_await m_searchReceiver->retryCleanup();
    const SharedResult<void> cleaning = m_coordinator->retryCleanup();
    co_await cleaning;
}

// -------------------------------------------------------------- operations

QCoro::Task<std::optional<FindingPermission>> FindingRuntime::setAllowed(std::string peer, bool allowed,
                                                                         std::function<bool()> check) {
    if (!m_started || !accountCurrent()) throw FeatureAdmissionCancelled();
    std::optional<FindingContactPort> port;
    // Granting needs the contact's port, whose own check goes into the admission. Taking a grant
    // back must also work for a contact that has no port now.
    if (allowed) port = contact(peer);
    const std::weak_ptr<bool> alive = m_alive;
    // Handed on to the permission store, which can ask it after this method has suspended. It
    // therefore tests the runtime's life first, then the caller's check, readiness to ring and the
    // port.
    auto admission = [this, alive, check, port] {
        if (!alive.lock() || !checkHolds(check) || !canReceiveRing()) return false;
        return port && checkHolds(port->allowed);
    };
    auto setting = m_permissions->setAllowed(std::move(peer), allowed, std::move(admission));
    // Run before the new setting is awaited, so work under a permission being taken back is
    // re-checked without waiting for that to finish.
    m_ringReceiver->retireInvalid();
    m_searchReceiver->maintain();
    if (m_lost) m_lost->refresh();
    co_return co_await std::move(setting);
}

std::shared_ptr<FindingPermissionQuery> FindingRuntime::query(const std::string& peer, std::function<bool()> check) {
    // The port and the runtime's state are tested at the moment of asking. The caller's check
    // travels on with the query, which may stay open much longer.
    auto port = contact(peer);
    if (!available() || !port) throw FeatureAdmissionCancelled();
    return m_queries->start(std::move(*port), std::move(check));
}

std::shared_ptr<FindingSeekerSession> FindingRuntime::startSearch(const std::shared_ptr<FindingPermissionQuery>& query,
                                                                  std::function<bool()> check) {
    if (!query) throw FeatureAdmissionCancelled();
    // A search needs an answer that is still current and positive and carries both a ticket and a
    // grant. The contact must also stand under the fingerprint it was asked under, or an answer
    // from its former identity would open a search with the present one.
    const auto answer = query->current() ? query->answer() : std::nullopt;
    auto port = contact(query->port().peerId);
    if (!available() || !port || !checkHolds(check) || query->port().fingerprint != port->fingerprint || !answer ||
        !answer->state().value_or(false) || !answer->challenge() || !answer->grant()) {
        throw FeatureAdmissionCancelled();
    }
    const std::string peer = port->peerId;
    const std::string fingerprint = port->fingerprint;
    const std::string grant = *answer->grant();
    const std::int64_t revision = answer->revision();
    const std::weak_ptr<bool> alive = m_alive;
    // Kept by the session and asked while it runs. The search stops holding when the interface
    // goes away, the caller's check fails, or a permission arrives that contradicts this grant and
    // revision.
    auto live = [this, alive, check, peer, fingerprint, grant, revision] {
        if (!alive.lock() || !accountCurrent()) return false;
        if (!m_ports.uiPresent() || !checkHolds(check)) return false;
        return remoteMatches(peer, fingerprint, grant, revision);
    };
    auto session = m_searchClient->start(std::move(*port), std::move(live), grant, revision, *answer->challenge());
    // The answer's ticket is used up.
    query->retire();
    return session;
}

// The grant to ring under comes from one of two places: the answer to a question asked just now,
// or, without a question, the contact's stored permission held as a lease. Either way the outbox
// gets a callback that tests the same source again.
QCoro::Task<QueuedFindingRing> FindingRuntime::ring(std::string peer, std::function<bool()> check,
                                                    std::shared_ptr<FindingPermissionQuery> query) {
    if (!available()) throw FeatureAdmissionCancelled();
    auto port = contact(peer);
    std::optional<FindingControl> answer;
    std::shared_ptr<RemoteFindingPermissionLease> lease;
    if (query) {
        // An outdated question leaves the answer empty, and the ring is refused below. It does not
        // fall back on the stored permission, since the caller chose to rely on the answer.
        if (query->current()) answer = query->answer();
    } else {
        lease = m_remote->capture(peer);
    }
    if (!available() || !port) throw FeatureAdmissionCancelled();
    std::string grant;
    std::int64_t revision = 0;
    if (query) {
        if (query->port().peerId != peer || query->port().fingerprint != port->fingerprint || !answer ||
            !answer->state().value_or(false) || !answer->grant()) {
            throw FeatureAdmissionCancelled();
        }
        grant = *answer->grant();
        revision = answer->revision();
    } else {
        if (!lease) throw FeatureAdmissionCancelled();
        grant = lease->permission().control().id();
        revision = lease->permission().revision();
    }
    const std::weak_ptr<bool> alive = m_alive;
    // Follows the source of the grant: without a question the lease must still be current. With
    // one, the question must be current and its answer equal to the one read above, so a changed
    // answer also ends the admission.
    auto current = [this, alive, check, lease, query, answer] {
        if (!alive.lock() || !checkHolds(check) || !accountCurrent()) return false;
        if (!query) return lease && lease->current();
        if (!query->current()) return false;
        return query->answer() == answer;
    };
    co_return co_await m_outbox->ring(std::move(*port), std::move(current), std::move(grant), revision);
}

QCoro::Task<std::optional<QueuedFindingRing>> FindingRuntime::stop(QueuedFindingRing ring,
                                                                   std::function<bool()> check) {
    // A port is still required to queue the stop, but no grant is looked up, so ringing can be
    // stopped after the contact has taken its permission back.
    auto port = contact(ring.peer);
    if (!available() || !port) throw FeatureAdmissionCancelled();
    co_return co_await m_outbox->stop(std::move(ring), std::move(*port), std::move(check));
}

std::shared_ptr<FindingLostSession> FindingRuntime::startLost(std::string notice, std::optional<std::string> beacon,
                                                             std::function<bool()> check, MessageHistoryGuards* guards,
                                                             std::shared_ptr<AuthorizedLocationSource> location,
                                                             std::string message, std::set<std::string> contacts,
                                                             std::shared_ptr<FindingLostSender> sender) {
    if (!canStartLost() || !m_ports.uiPresent() || !checkHolds(check)) throw FeatureAdmissionCancelled();
    // A beacon name and a running beacon radio go together: a name without the radio is refused,
    // and so is a running radio without a name.
    if (beacon.has_value() != m_ports.beaconRadioCurrent()) throw FeatureAdmissionCancelled();
    // The sender must use this runtime's own transport and database, or the messages would go out
    // or be stored under another profile than the one checked here.
    if (!sender || !guards || !location || sender->transport() != m_ports.transportIdentity() ||
        sender->database() != m_inputs.database) {
        throw FeatureAdmissionCancelled();
    }
    if (contacts.empty() || contacts.size() > kLostContactLimit) throw FeatureAdmissionCancelled();
    std::vector<std::shared_ptr<FindingPermissionLease>> leases;
    leases.reserve(contacts.size());
    for (const auto& peer : contacts) {
        if (!validFindingPeer(peer)) throw FeatureAdmissionCancelled();
        // All or nothing: one contact whose permission cannot be captured refuses the whole
        // session, so the caller does not believe that somebody will be told who will not.
        auto lease = m_permissions->capture(peer);
        if (!lease) throw FeatureAdmissionCancelled();
        leases.push_back(std::move(lease));
    }
    std::optional<BeaconSosScope> scope;
    if (beacon) {
        BeaconSosScope built;
        built.beaconId = *beacon;
        // The beacon's recipients are taken from the leases just captured, with fingerprint,
        // revision and grant as they stand now, so both lists name the same contacts.
        for (const auto& lease : leases) {
            const auto& permission = lease->permission();
            built.recipients.emplace_back(permission.peer(),
                                          BeaconSosGrant{permission.fingerprint(), permission.revision(),
                                                         permission.grant()});
        }
        scope = std::move(built);
    }

    const std::weak_ptr<bool> alive = m_alive;
    FindingLostSessionInputs inputs;
    inputs.account = m_inputs.account;
    inputs.localDevice = m_ports.localDeviceId();
    inputs.alertText = std::move(notice);
    inputs.pointText = std::move(message);
    inputs.leases = std::move(leases);
    inputs.name = [this, alive](const std::string& peer) {
        return alive.lock() ? m_ports.contactName(peer) : peer;
    };
    inputs.sender = std::move(sender);
    inputs.clock = [this] { return m_ports.now(); };
    inputs.timers = &m_ports.timers();
    inputs.allowed = [this, alive] { return alive.lock() && accountCurrent() && available(); };
    inputs.uiPresent = [this, alive, check] { return alive.lock() && m_ports.uiPresent() && checkHolds(check); };
    inputs.capture = [this, alive, location](std::function<bool()> test) -> std::shared_ptr<FindingPointAcquisition> {
        if (!alive.lock()) throw FeatureAdmissionCancelled();
        return acquireOwnPoint(std::move(test), location);
    };
    inputs.guards = guards;
    inputs.report = [this, alive](std::exception_ptr error) {
        if (alive.lock()) report(error);
    };
    inputs.forget = [this, alive](const FindingLostSession* session) {
        // Compares the pointer, so a late call from an earlier session cannot drop the one that
        // has taken its place. Presence is refreshed after the reset and so no longer counts the
        // ended session.
        if (alive.lock() && m_lost.get() == session) {
            m_lost.reset();
            m_ports.refreshPresence();
        }
    };
    inputs.beacon = std::move(scope);
    inputs.participation = [this, alive](const std::shared_ptr<FindingLostSession>& session) {
        if (!alive.lock()) throw FeatureAdmissionCancelled();
        FindingLostPresentation presentation =
            m_inputs.lostPresentation ? m_inputs.lostPresentation() : FindingLostPresentation{};
        auto lost = m_host->reserveLost(session->port(), std::move(presentation));
        // The presence callback holds the session weakly so as not to keep it alive. Once the
        // session is gone, the callback answers no.
        const std::weak_ptr<FindingLostSession> weak = session;
        return std::make_shared<FindingLostParticipation>(std::move(lost), [this, alive, weak] {
            if (!alive.lock()) throw FeatureAdmissionCancelled();
            return m_ports.openFindingPresence([weak] {
                const auto held = weak.lock();
                return held && held->current();
            });
        });
    };
    m_lost = FindingLostSession::open(std::move(inputs));
    m_ports.refreshPresence();
    return m_lost;
}

std::shared_ptr<FindingPointAcquisition> FindingRuntime::acquireOwnPoint(
    std::function<bool()> check, std::shared_ptr<AuthorizedLocationSource> location) {
    // No point navigation is ever opened here, so only a running capture
    // stands in the way.
    if (!available() || !location || !m_acquisitions.empty()) throw FeatureAdmissionCancelled();
    const std::weak_ptr<bool> alive = m_alive;
    FindingPointAcquisitionInputs inputs;
    inputs.account = m_inputs.account;
    inputs.clock = [this] { return m_ports.now(); };
    inputs.timers = &m_ports.timers();
    inputs.canCapture = [this, alive] { return alive.lock() && accountCurrent() && m_host->canCapturePoint(); };
    inputs.reserveCapture = [this, alive](std::shared_ptr<FindingPointCaptureWork> work,
                                          FindingNativeCallback retired) -> std::shared_ptr<NativeFindingPointCapture> {
        if (!alive.lock()) throw FeatureAdmissionCancelled();
        return m_host->reservePointCapture(std::move(work), std::move(retired));
    };
    // Asked again during the capture, which must not go on when the interface is gone or the
    // caller's check no longer holds.
    inputs.allowed = [this, alive, check] {
        return alive.lock() && accountCurrent() && m_ports.uiPresent() && checkHolds(check);
    };
    inputs.refreshHost = [this, alive]() -> QCoro::Task<void> {
        if (!alive.lock()) co_return;
        const SharedResult<bool> refreshing = m_host->refresh();
        co_await refreshing;
    };
    inputs.report = [this, alive](std::exception_ptr error) {
        if (alive.lock()) report(error);
    };
    inputs.forget = [this, alive](const FindingPointAcquisition* acquisition) {
        if (!alive.lock()) return;
        std::erase_if(m_acquisitions, [acquisition](const auto& held) { return held.get() == acquisition; });
    };
    inputs.location = std::move(location);
    auto acquisition = FindingPointAcquisition::start(std::move(inputs));
    // An acquisition that already finished and cleaned up inside start() is not kept. Its forget
    // callback may have run by then, so nothing would remove it, and the test for an empty list
    // above would refuse every later capture.
    if (!acquisition->cleaned()) m_acquisitions.push_back(acquisition);
    return acquisition;
}

QCoro::Task<void> FindingRuntime::closeLost() {
    // The local copy keeps the session alive through its closing, as its forget callback resets
    // m_lost on the way.
    if (const auto lost = m_lost) {
        const SharedResult<void> closing = lost->close();
        co_await closing;
    }
    // Works on a copy because each acquisition removes itself from m_acquisitions through its
    // forget callback, which would upset a loop over the member.
    const auto acquisitions = m_acquisitions;
    for (const auto& acquisition : acquisitions) {
        const SharedResult<void> closing = acquisition->close();
        co_await closing;
    }
}

// Recovery needs a positive status that names both a beacon and a grant, over a port whose check
// still holds. The stored permission must not contradict that grant. An error anywhere counts as
// no.
bool FindingRuntime::canRecoverBeacon(const FindingContactPort& port, const FindingControl& control) {
    try {
        if (!accountCurrent() || !m_ports.uiPresent()) return false;
        if (control.method() != FindingMethod::status || !control.state().value_or(false) || !control.beaconName() ||
            !control.grant()) {
            return false;
        }
        if (!checkHolds(port.allowed)) return false;
        return remoteMatches(port.peerId, port.fingerprint, *control.grant(), control.revision());
    } catch (...) {
        return false;
    }
}

// ----------------------------------------------------------------- closing

SharedResult<void> FindingRuntime::close() {
    // Repeated calls share one closing. The flags are set before anything else, so callbacks that
    // run while the parts close already see the account as not current.
    if (m_closing) return *m_closing;
    m_closed = true;
    m_closingParts = true;
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    m_connections.clear();
    for (const auto& unsubscribe : m_unsubscribe) {
        if (unsubscribe) unsubscribe();
    }
    m_unsubscribe.clear();
    // Started outside m_work, because closeParts() closes m_work and as one of its tasks would
    // wait for itself.
    m_closing = SharedResult<void>::fromTask(closeParts());
    return *m_closing;
}

QCoro::Task<void> FindingRuntime::onClose() {
    const SharedResult<void> closing = close();
    // The lifecycle is closed on both paths; a failure of the parts is passed on only after that.
    try {
        co_await closing;
    } catch (...) {
        closeLifecycle();
        throw;
    }
    closeLifecycle();
}

QCoro::Task<void> FindingRuntime::closeParts() {
    std::exception_ptr failure;
    // Keeps the first failure and lets the later steps run, so one part that fails does not leave
    // the stores open. The failure is thrown at the very end.
    const auto step = [&failure](std::exception_ptr error) {
        if (!failure) failure = error;
    };
    // Detached first, so that no new control reaches the parts while they are being taken down.
    if (m_detach) {
        try {
            co_await m_detach();
        } catch (...) {
            step(std::current_exception());
        }
    }
    try {
        co_await closeLost();
    } catch (...) {
        step(std::current_exception());
    }
    try {
        // The tasks of m_work use the parts, so they must have ended before the parts close.
        co_await m_work.close();
    } catch (...) {
        step(std::current_exception());
    }
    try {
        if (m_feedback) {
            const SharedResult<void> cleaning = m_feedback->retryCleanup();
            co_await cleaning;
        }
    } catch (...) {
        step(std::current_exception());
    }
    try {
        // The coordinator was built on the search client, so it closes before it. The ring sender
        // likewise closes before the outbox it reads from.
        if (m_coordinator) co_await m_coordinator->close();
        if (m_searchClient) co_await m_searchClient->dispose();
        if (m_searchReceiver) co_await m_searchReceiver->close();
        if (m_ringReceiver) co_await m_ringReceiver->close();
        if (m_sender) co_await m_sender->close();
        if (m_responder) co_await m_responder->close();
        if (m_queries) co_await m_queries->close();
    } catch (...) {
        step(std::current_exception());
    }
    // All four are told to close before any is waited for, so none stays open while another
    // drains.
    if (m_outbox) m_outbox->close();
    if (m_journal) m_journal->close();
    if (m_remote) m_remote->close();
    if (m_permissions) m_permissions->close();
    try {
        if (m_outbox) {
            const SharedResult<void> draining = m_outbox->drained();
            co_await draining;
        }
        if (m_journal) {
            const SharedResult<void> draining = m_journal->drained();
            co_await draining;
        }
        if (m_remote) {
            const SharedResult<void> draining = m_remote->drained();
            co_await draining;
        }
        if (m_permissions) {
            const SharedResult<void> draining = m_permissions->drained();
            co_await draining;
        }
        // The host goes last, since ring, search and capture work reserved through it has been
        // closed by then.
        if (m_host) co_await m_host->close();
    } catch (...) {
        step(std::current_exception());
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox::finding
