/*
 * Fetches public voice clips for listening scopes, keeps them in the store and hands them to
 * whoever waits. A request tries the store first; otherwise it records a use and a waiter, queues
 * the post and lets fill() start the download, and the completion report comes back through
 * clipCompleted(), finish() and completed(), which answers the waiters. Two shared marks decide
 * whether earlier work still counts: a service-wide generation and a token per post. Erasing
 * public history and closing both raise the generation, cancel waiters, close the transfer and
 * wait for owned work, in that order; an erasure then builds a new transfer.
 */
#include "ulvoxen_app/area_voice/area_voice_service.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/area/area_voice_transfer.h"
#include "ulvoxen_app/area_voice/area_voice_binding.h"
#include "ulvoxen_app/area_voice/area_voice_database_files.h"
#include "ulvoxen_app/area_voice/area_voice_store.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/area/transport_public_area.h"

namespace ulvox {

namespace {

constexpr const char* kServiceClosed = "Public voice service closed";

// The transfer as the transport holds it: controls in, close on dispose.
class TransferEndpoint final : public transport::AreaVoiceTransfer {
public:
    // The reference is weak so that an endpoint held by the transport does not keep a transfer
    // alive after newNetwork() has replaced it. Calls on an endpoint whose transfer is gone do
    // nothing.
    explicit TransferEndpoint(std::weak_ptr<ulvox::AreaVoiceTransfer> transfer) : m_transfer(std::move(transfer)) {}

    QCoro::Task<void> receive(AreaVoiceLink link, AreaVoiceControl control) override {
        const auto transfer = m_transfer.lock();
        if (!transfer) co_return;
        auto receiving = transfer->receive(std::move(link), std::move(control));
        co_await receiving;
    }
    QCoro::Task<void> close() override {
        const auto transfer = m_transfer.lock();
        if (!transfer) co_return;
        auto closing = transfer->close();
        co_await closing;
    }

private:
    std::weak_ptr<ulvox::AreaVoiceTransfer> m_transfer;
};

const Value* identityValue(const AreaPost& post, const char* key) {
    return post.author.identity ? post.author.identity->find(key) : nullptr;
}

bool sameEntry(const Value* a, const Value* b) {
    // With at least one side absent the pointers are compared, so two absent entries are equal and
    // an absent one differs from any present one.
    if (!a || !b) return a == b;
    return *a == *b;
}

}  // namespace

// --- Uses -----------------------------------------------------------------------

bool AreaVoiceService::Use::current() const {
    const auto present = scope.lock();
    return present && present->holds(generation);
}

// Compares by address. A scope that has already expired locks to null and matches nothing here,
// which is why removeScope() also drops uses that are no longer current.
bool AreaVoiceService::Use::of(const AreaVoiceListeningScope& other) const {
    const auto present = scope.lock();
    return present.get() == &other;
}

// The sources' view of the service.
class AreaVoiceService::SourceHost final : public AreaVoiceSourceHost {
public:
    explicit SourceHost(AreaVoiceService& service) : m_service(service) {}

    bool open() const override { return m_service.base(); }
    std::int64_t generation() const override { return m_service.m_generation; }
    bool retired(const std::string& postId) const override { return m_service.m_retired.contains(postId); }
    // An unset canPublish hook means no publishing, whereas an unset mayUse hook in allowed() lets
    // the post through.
    bool canPublish() const override { return m_service.m_inputs.canPublish && m_service.m_inputs.canPublish(); }
    ProtocolTime now() const override { return m_service.m_inputs.now(); }
    std::string newVoiceId() override { return base64UrlEncode(m_service.m_inputs.random(InventoryIds::kIdBytes)); }
    AreaVoiceBinding binding(const AreaPost& post) override { return m_service.binding(post); }
    AreaVoiceStore& store() override { return *m_service.m_store; }
    QCoro::Task<AreaPost> publishOnce(std::string voiceId, std::string text, AreaVoiceDescriptor descriptor,
                                      std::function<QCoro::Task<void>(std::string, std::string)> admit,
                                      std::function<bool()> current) override {
        return m_service.m_inputs.publishOnce(std::move(voiceId), std::move(text), std::move(descriptor),
                                              std::move(admit), std::move(current));
    }
    bool own(QCoro::Task<void> work, const char* label) override { return m_service.own(std::move(work), label); }
    void schedulePrune(ProtocolTime time) override { m_service.schedulePrune(time); }

private:
    AreaVoiceService& m_service;
};

// --- Construction ---------------------------------------------------------------

AreaVoiceService::AreaVoiceService(AreaVoiceServiceInputs inputs)
    : m_inputs(std::move(inputs)), m_tasks(kServiceClosed) {
    if (!m_inputs.random) m_inputs.random = [](std::size_t count) { return crypto::randomBytes(count); };
    // The account is read once and kept. permittedNow() compares the present account with it, so
    // after a switch of account this service stops serving instead of moving over to the new one.
    m_accountKey = m_inputs.account ? m_inputs.account() : std::string();
    // The callback reaches m_sources, which is built further down, so the store must not call it
    // before the constructor has got that far.
    m_store = std::make_unique<AreaVoiceStore>(*m_inputs.database, m_inputs.account, m_inputs.now,
                                               [this](const AreaVoiceBinding& binding) { return storeAllows(binding); });
    m_sourceHost = std::make_unique<SourceHost>(*this);
    m_sources = std::make_unique<AreaVoiceSources>(*m_sourceHost);
    m_detach = m_inputs.attach(endpoint());
    try {
        m_removeGuard = m_inputs.guards->registerGuard(
            [this](MessageHistoryScope scope, std::function<QCoro::Task<void>()> rest) {
                return duringErasure(std::move(scope), std::move(rest));
            },
            true);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the endpoint
        // attached above has to be detached here; its callbacks hold a raw this.
        if (m_detach) m_detach();
        throw;
    }
    if (m_inputs.newPosts) m_incoming = m_inputs.newPosts([this](const AreaPost& post) { newPost(post); });
    // base() asks the guards whether an erasure is running, so availability has to be worked out
    // again whenever they report a change.
    m_historyChanges = connect(m_inputs.guards.get(), &MessageHistoryGuards::changed, this, [this] { refresh(); });
}

AreaVoiceService::~AreaVoiceService() {
    // The hooks capture this and must be gone before the members are. closeSteps() leaves them
    // empty when it has run, so after a close there is nothing left to call here.
    if (m_postsChanges) m_postsChanges();
    if (m_incoming) m_incoming();
    disconnect(m_historyChanges);
    if (m_detach) m_detach();
    if (m_removeGuard) m_removeGuard();
}

transport::AreaVoiceEndpoint AreaVoiceService::endpoint() {
    transport::AreaVoiceEndpoint endpoint;
    // The transfer is looked up at call time, because newNetwork() replaces it after an erasure.
    // Before the first start there is none and the transport gets null.
    endpoint.transfer = [this]() -> std::shared_ptr<transport::AreaVoiceTransfer> {
        if (!m_transfer) return nullptr;
        return std::make_shared<TransferEndpoint>(m_transfer);
    };
    endpoint.active = [this] { return m_available && base(); };
    // The transport's own erase goes through the same guards that duringErasure() was registered
    // with in the constructor.
    endpoint.guardErase = [this](std::function<QCoro::Task<void>()> erase) -> QCoro::Task<void> {
        auto running = m_inputs.guards->run(MessageHistoryScope::publicHistoryOnly(), std::move(erase));
        co_await running;
    };
    return endpoint;
}

// --- Gates ----------------------------------------------------------------------

bool AreaVoiceService::permittedNow() const {
    // Without an account hook both sides are empty strings and match; without a permitted hook the
    // answer is false.
    return (m_inputs.account ? m_inputs.account() : std::string()) == m_accountKey && m_inputs.permitted &&
           m_inputs.permitted();
}

bool AreaVoiceService::base() const {
    // The counter covers an erasure this service is wrapping itself, and the guards are asked as
    // well for any other that touches public history.
    if (closing() || m_erasures != 0) return false;
    if (m_inputs.guards->erasingWhere([](const MessageHistoryScope& scope) { return scope.publicHistory; })) {
        return false;
    }
    return permittedNow();
}

bool AreaVoiceService::allowed(const AreaPost& post) const {
    // The deadline must lie strictly ahead: a post whose deadline equals the present time is
    // already refused.
    return base() && post.voice && !post.ended() && post.deadline > m_inputs.now() && !m_retired.contains(post.id) &&
           (!m_inputs.mayUse || m_inputs.mayUse(post));
}

std::optional<AreaPost> AreaVoiceService::postById(const std::string& id) const {
    if (!m_inputs.posts) return std::nullopt;
    for (auto& post : m_inputs.posts()) {
        if (post.id == id) return post;
    }
    return std::nullopt;
}

// Compares what a binding depends on: author, both identity entries, file hash, fast reach and
// deadline. A difference in anything else leaves existing bindings valid. Two posts without a
// voice have equal, empty hashes.
bool AreaVoiceService::samePost(const AreaPost& a, const AreaPost& b) {
    const std::optional<std::string> hashA = a.voice ? std::optional(a.voice->fileHash()) : std::nullopt;
    const std::optional<std::string> hashB = b.voice ? std::optional(b.voice->fileHash()) : std::nullopt;
    return a.author.id == b.author.id && sameEntry(identityValue(a, "signing"), identityValue(b, "signing")) &&
           sameEntry(identityValue(a, "recipient"), identityValue(b, "recipient")) && hashA == hashB &&
           a.voiceFastReach == b.voiceFastReach && a.deadline == b.deadline;
}

// A token counts by its address, not by its value. Erasing the entry invalidates bindings made
// under it, and a later call for the same ID creates a different token, so the old bindings do not
// come back to life.
std::shared_ptr<const int> AreaVoiceService::tokenOf(const std::string& id) {
    auto& token = m_tokens[id];
    if (!token) token = std::make_shared<const int>(0);
    return token;
}

AreaVoiceBinding AreaVoiceService::binding(const AreaPost& post) {
    const std::int64_t generation = m_generation;
    const std::shared_ptr<const int> token = tokenOf(post.id);
    // Held weakly, so that a token erased from the map expires. lock() then gives null, which
    // cannot equal the non-null token the map may hold by that time, even if memory is reused.
    const std::weak_ptr<const int> weakToken = token;
    auto valid = [this, generation, weakToken, bound = post] {
        if (m_generation != generation) return false;
        const auto found = m_tokens.find(bound.id);
        if (found == m_tokens.end() || found->second != weakToken.lock()) return false;
        // A post that a source is still admitting passes on base() alone, without being looked up
        // in the list of posts. Any other must still be listed, unchanged in the compared fields,
        // and allowed.
        if (m_sources->admitting(bound.id) && base()) return true;
        const std::optional<AreaPost> present = postById(bound.id);
        return present && samePost(bound, *present) && allowed(*present);
    };
    return AreaVoiceBinding(m_accountKey, post, std::move(valid));
}

bool AreaVoiceService::storeAllows(const AreaVoiceBinding& binding) const {
    // Judges the copy of the post inside the binding; generation and token are checked by the
    // binding's own valid().
    return base() && (m_sources->admitting(binding.id()) || allowed(binding.post()));
}

void AreaVoiceService::setAvailable(bool available) {
    if (m_available == available) return;
    m_available = available;
    Q_EMIT availableChanged();
}

void AreaVoiceService::error(std::exception_ptr failure) const {
    if (!m_inputs.onError) return;
    try {
        m_inputs.onError(std::move(failure));
    } catch (...) {
        // The hook's own failure has nowhere else to go.
    }
}

// Keeps the work in m_owned until it ends, so that closing and erasing can wait for it. Returns
// false once the task group is closed. QCoro tasks start eagerly, so the work passed in may
// already have run up to its first suspension.
bool AreaVoiceService::own(QCoro::Task<void> work, const char* label) {
    if (m_tasks.isClosed()) return false;
    const std::uint64_t id = m_nextOwned++;
    auto result = m_tasks.run(
        [this, id, work = std::move(work)]() mutable -> QCoro::Task<void> {
            try {
                co_await std::move(work);
            } catch (...) {
                // Failures stop here and go to the error hook, so the result kept in m_owned does
                // not carry them on.
                error(std::current_exception());
            }
            m_owned.erase(id);
        },
        label);
    // Work that ended at once has already run its erase above. Adding it now would leave an entry
    // that the work itself no longer removes.
    if (!result.isFinished()) m_owned.emplace(id, result);
    return true;
}

// Loops because owned work can start more owned work while this waits. The results are copied
// first, since m_owned changes during the waits. Work passed to own() must not await this, or it
// would wait for itself.
QCoro::Task<void> AreaVoiceService::waitOwned() {
    while (!m_owned.empty()) {
        std::vector<SharedResult<void>> present;
        for (const auto& [id, result] : m_owned) present.push_back(result);
        for (const auto& result : present) {
            try {
                co_await result;
            } catch (...) {
                // Failures of owned work were reported when it ended.
            }
        }
        // Without this, a finished entry left in the map would keep the loop going round.
        std::erase_if(m_owned, [](const auto& entry) { return entry.second.isFinished(); });
    }
}

// --- Life cycle -----------------------------------------------------------------

void AreaVoiceService::onInit() { own(ready(), "area voice start"); }

// Callers that arrive during a start share that one start, and after a failed start the next call
// tries again.
QCoro::Task<void> AreaVoiceService::ready() {
    if (m_started) co_return;
    // A start that finishes without suspending clears m_starting before the assignment below
    // stores its result. That finished result is dropped here, so it is not taken for a start in
    // progress.
    if (m_starting && m_starting->isFinished()) m_starting.reset();
    if (!m_starting) m_starting = SharedResult<void>::fromTask(startOnce());
    // A copy, because startOnce() resets the member while callers are still waiting.
    const SharedResult<void> starting = *m_starting;
    co_await starting;
}

QCoro::Task<void> AreaVoiceService::startOnce() {
    try {
        auto starting = start();
        co_await starting;
    } catch (...) {
        m_starting.reset();
        throw;
    }
    m_starting.reset();
}

QCoro::Task<void> AreaVoiceService::start() {
    // Pruning comes first, so that the next expiry and the retired IDs are read from the store as
    // it stands afterwards.
    auto pruning = m_store->prune();
    co_await pruning;
    auto expiring = m_store->nextExpiry();
    m_nextExpiry = co_await expiring;
    auto reading = m_store->retiredIds(m_accountKey);
    const std::set<std::string> retired = co_await reading;
    m_retired.insert(retired.begin(), retired.end());
    // A close that began during the reads ends the start without m_started being set, so callers
    // of ready() must still check closing() themselves.
    if (closing()) co_return;
    newNetwork();
    m_started = true;
    // The watcher: whatever it reads that is observable re-runs it.
    m_watcher = QPropertyNotifier();
    // The string condenses what refresh() depends on, so that a change in it triggers one. With
    // permission, the right to publish and a single usable, unflagged post a1 it reads "pca1m-";
    // when that post is flagged it becomes "pca1mf".
    m_watched.setBinding([this] {
        QString seen;
        seen += permittedNow() ? QStringLiteral("p") : QStringLiteral("-");
        seen += (m_inputs.canPublish && m_inputs.canPublish()) ? QStringLiteral("c") : QStringLiteral("-");
        if (m_inputs.posts) {
            for (const auto& post : m_inputs.posts()) {
                seen += QString::fromStdString(post.id);
                // An unset mayUse hook gives "-" although allowed() accepts the post. That does no
                // harm, as the string is only compared with its earlier self.
                seen += (m_inputs.mayUse && m_inputs.mayUse(post)) ? QStringLiteral("m") : QStringLiteral("-");
                seen += (m_inputs.unflagged && !m_inputs.unflagged(post)) ? QStringLiteral("f") : QStringLiteral("-");
            }
        }
        return seen;
    });
    m_watcher = m_watched.addNotifier([this] { refresh(); });
    if (m_inputs.postsChanged && !m_postsChanges) m_postsChanges = m_inputs.postsChanged([this] { refresh(); });
    if (!m_timer && m_inputs.timers) {
        m_timer = m_inputs.timers->createPeriodic(std::chrono::duration_cast<std::chrono::milliseconds>(kUpkeep));
        connect(m_timer.get(), &Timer::fired, this, [this] { own(tick(), "area voice upkeep"); });
        m_timer->start();
    }
    // Availability requires m_started, so this refresh is the one that first opens the service.
    refresh();
}

// Builds the store adapter and a transfer on top of it. This runs at start and again after an
// erasure, because prepareErasure() has closed the previous transfer.
void AreaVoiceService::newNetwork() {
    m_files = std::make_shared<AreaVoiceDatabaseFiles>(
        *m_store, [this](const AreaPost& post) { return binding(post); },
        [this](const AreaPost& post, bool now) { clipCompleted(post, now); });
    AreaVoiceTransferInputs inputs;
    inputs.files = m_files;
    inputs.links = m_inputs.links;
    inputs.post = [this](const std::string& id) { return postById(id); };
    inputs.allowed = [this](const AreaPost& post) { return allowed(post); };
    inputs.now = m_inputs.now;
    inputs.error = [this](std::exception_ptr failure) { error(std::move(failure)); };
    inputs.abandoned = [this](const std::string& postId, std::exception_ptr failure) {
        clipAbandoned(postId, std::move(failure));
    };
    inputs.random = m_inputs.random;
    m_transfer = std::make_shared<AreaVoiceTransfer>(std::move(inputs));
}

void AreaVoiceService::retirePost(const std::string& id) {
    // The token goes first, so that bindings of this post are already invalid while the transfer
    // and the waiters are being told.
    m_tokens.erase(id);
    if (m_transfer) m_transfer->retire(id);
    cancel(id);
}

// Brings the service in line with the present permission and list of posts. It is called from
// several signals and from the upkeep, so repeating it without a change must have no further
// effect; m_wasPermitted, m_knownIds and m_refused remember what was already handled.
void AreaVoiceService::refresh() {
    if (closing()) return;
    const bool permitted = permittedNow();
    if (m_wasPermitted && !permitted) {
        // Losing permission invalidates all bindings at once through the generation. It happens on
        // the change from permitted to not permitted, not on later refreshes in the same state.
        ++m_generation;
        if (m_transfer) m_transfer->retireAll();
        cancelAll();
    }
    m_wasPermitted = permitted;
    const std::vector<AreaPost> posts = m_inputs.posts ? m_inputs.posts() : std::vector<AreaPost>{};
    std::set<std::string> ids;
    for (const auto& post : posts) ids.insert(post.id);
    for (const auto& id : m_knownIds) {
        if (ids.contains(id)) continue;
        m_tokens.erase(id);
        if (m_transfer) m_transfer->retire(id);
        cancel(id);
        // Forgotten along with the post, so that if it returns and is refused, it is retired
        // again.
        m_refused.erase(id);
    }
    m_knownIds = ids;
    for (const auto& post : posts) {
        const bool isAllowed = allowed(post);
        // Flagging a post ends its autoplay uses but leaves uses by scopes that asked for it
        // themselves. The contains() test also keeps the lookup below from creating an empty
        // entry.
        if (m_inputs.unflagged && !m_inputs.unflagged(post) && m_uses.contains(post.id)) {
            auto& uses = m_uses[post.id];
            std::erase_if(uses, [](const Use& use) {
                const auto scope = use.scope.lock();
                return !scope || scope->autoplay();
            });
            if (!hasUse(post.id)) cancel(post.id);
        }
        // insert() reports true on the first refusal, so three refreshes of an expired post retire
        // it once. While base() is false this applies to all listed posts, and they leave
        // m_refused again when they are next allowed.
        if (!isAllowed && m_refused.insert(post.id).second) retirePost(post.id);
        if (isAllowed) {
            m_refused.erase(post.id);
            schedulePrune(post.deadline);
        }
    }
    setAvailable(m_started && base());
}

void AreaVoiceService::schedulePrune(ProtocolTime time) {
    // Keeps the earliest time: with 12:00 noted, 11:30 replaces it and 13:00 is ignored.
    if (!m_nextExpiry || time < *m_nextExpiry) m_nextExpiry = time;
}

QCoro::Task<void> AreaVoiceService::tick() {
    // A timer signal that arrives while upkeep is still running waits for that run instead of
    // starting a second one beside it.
    if (m_ticking && !m_ticking->isFinished()) {
        const SharedResult<void> ticking = *m_ticking;
        co_await ticking;
        co_return;
    }
    m_ticking = SharedResult<void>::fromTask(maintain());
    const SharedResult<void> ticking = *m_ticking;
    co_await ticking;
}

QCoro::Task<void> AreaVoiceService::maintain() {
    if (closing() || !m_started) co_return;
    // The transport's list has no change signal of its own: a post that
    // left it is noticed here at the latest.
    refresh();
    // The store is pruned when the earliest noted expiry has come, not on each tick.
    if (m_nextExpiry && *m_nextExpiry <= m_inputs.now()) {
        auto pruning = m_store->prune();
        co_await pruning;
        auto expiring = m_store->nextExpiry();
        m_nextExpiry = co_await expiring;
        auto reading = m_store->retiredIds(m_accountKey);
        // Replaces the set, where start() merges into it, so IDs that the store no longer lists as
        // retired disappear here.
        m_retired = co_await reading;
        if (closing()) co_return;
    }
    m_sources->dropExpired();
    // The IDs are copied because cancel() erases from m_uses.
    std::vector<std::string> ids;
    for (const auto& [id, uses] : m_uses) ids.push_back(id);
    for (const auto& id : ids) {
        const std::optional<AreaPost> post = postById(id);
        if (!hasUse(id) || !post || !allowed(*post)) cancel(id);
    }
    // completed() removes the m_fresh entry after its read of the clip. An entry still here may
    // belong to a delivery whose read failed, so it is tried again; finish() ignores posts whose
    // delivery is still running.
    std::vector<std::string> fresh;
    for (const auto& [id, value] : m_fresh) fresh.push_back(id);
    for (const auto& id : fresh) {
        const std::optional<AreaPost> post = postById(id);
        if (post && hasUse(id)) finish(*post);
    }
    if (m_transfer) {
        // The local pointer keeps this transfer alive across the wait, even if the member is
        // replaced meanwhile.
        const auto transfer = m_transfer;
        auto ticking = transfer->tick();
        co_await ticking;
    }
    if (closing()) co_return;
    auto filling = fill();
    co_await filling;
}

// Wraps an erasure: the service is shut and emptied before rest() deletes anything, and opened
// again with a new transfer afterwards. Scopes that leave public history alone go straight
// through.
QCoro::Task<void> AreaVoiceService::duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<void>()> rest) {
    if (!scope.publicHistory) {
        auto erasing = rest();
        co_await erasing;
        co_return;
    }
    // The start has to be over first, as it would otherwise build a transfer in the middle of the
    // erasure. If it fails, the erasure fails before rest() runs.
    auto starting = ready();
    co_await starting;
    if (m_erasures >= 1) {
        // An overlapping erasure waits until the first has finished preparing and then runs its
        // own rest(). If that preparation failed, the wait throws and this erasure fails too.
        if (m_erasureGate) {
            const SharedResult<void> gate = *m_erasureGate;
            co_await gate;
        }
        auto erasing = rest();
        co_await erasing;
        co_return;
    }
    // The gates close before the first wait, so no new request gets in while the preparation is
    // under way.
    ++m_erasures;
    ++m_generation;
    setAvailable(false);
    const SharedResult<void> gate;
    m_erasureGate = gate;
    try {
        auto preparing = prepareErasure();
        co_await preparing;
        gate.complete();
        auto erasing = rest();
        co_await erasing;
    } catch (...) {
        const auto failure = std::current_exception();
        gate.fail(failure);
        --m_erasures;
        m_erasureGate.reset();
        // The preparation may have closed the transfer, so the service needs a new one to go on
        // working after a failed erasure.
        if (!closing()) {
            newNetwork();
            refresh();
        }
        throw;
    }
    --m_erasures;
    m_erasureGate.reset();
    // Once closing has begun no new transfer may be built, since closeSteps() closes the one it
    // finds.
    if (m_closeBegun) co_return;
    if (!isClosed()) {
        newNetwork();
        refresh();
    }
}

QCoro::Task<void> AreaVoiceService::prepareErasure() {
    // The order matters. Requests held as owned work wait for their waiters, so cancelling has to
    // come before waitOwned() or it could wait without end. The store is retired last, when no
    // owned work is left that could still use it.
    cancelAll();
    if (m_transfer) {
        const auto transfer = m_transfer;
        auto closing = transfer->close();
        co_await closing;
    }
    auto waiting = waitOwned();
    co_await waiting;
    auto retiring = m_store->retireHistory();
    co_await retiring;
    auto reading = m_store->retiredIds(m_accountKey);
    const std::set<std::string> retired = co_await reading;
    // The merged IDs make allowed() refuse these posts even while the transport's list still
    // contains them.
    m_retired.insert(retired.begin(), retired.end());
    auto expiring = m_store->nextExpiry();
    m_nextExpiry = co_await expiring;
    m_sources->clear();
}

QCoro::Task<void> AreaVoiceService::onClose() {
    // Repeated calls share one run of the closing steps.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps());
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> AreaVoiceService::closeSteps() {
    // Set before the first wait, so that an erasure finishing in the meantime does not build
    // another transfer.
    m_closeBegun = true;
    setAvailable(false);
    ++m_generation;
    if (m_timer) m_timer->stop();
    m_watcher = QPropertyNotifier();
    // Setting a plain value removes the property's binding, and with it the callback that reads
    // the input hooks.
    m_watched.setValue(QString());
    // Iterates over a copy, since a closing scope can call back into forgetScope(), which changes
    // m_scopes.
    for (const auto& weak : std::vector(m_scopes)) {
        if (const auto scope = weak.lock()) scope->close();
    }
    m_scopes.clear();
    cancelAll();
    // Emptying the member before the call ensures that the destructor does not run the same hook
    // again.
    if (m_incoming) std::exchange(m_incoming, {})();
    if (m_postsChanges) std::exchange(m_postsChanges, {})();
    disconnect(m_historyChanges);
    if (m_transfer) {
        const auto transfer = m_transfer;
        auto closingTransfer = transfer->close();
        co_await closingTransfer;
    }
    auto waiting = waitOwned();
    co_await waiting;
    if (m_ticking && !m_ticking->isFinished()) {
        const SharedResult<void> ticking = *m_ticking;
        try {
            co_await ticking;
        } catch (...) {
            // Reported by the upkeep itself.
        }
    }
    // Detached after the transfer has closed and owned work has ended.
    if (m_detach) std::exchange(m_detach, {})();
    if (m_removeGuard) std::exchange(m_removeGuard, {})();
    m_readyClosed = true;
    m_sources->clear();
    // From here own() refuses work. It comes after the waits above, so that work already owned
    // could still finish.
    auto closingTasks = m_tasks.close();
    co_await closingTasks;
    closeLifecycle();
}

// --- Listening and fetching -------------------------------------------------------

std::shared_ptr<AreaVoiceListeningScope> AreaVoiceService::listen(bool autoplay) {
    // Expired scopes are removed first, so they do not count towards the limit.
    std::erase_if(m_scopes, [](const auto& weak) { return weak.expired(); });
    if (closing() || m_scopes.size() >= kMaximumScopes) throw StateError(kListenerUnavailable);
    // Scope and service refer to each other weakly: the caller alone decides how long the scope
    // lives. shared_from_this() requires the service itself to be held by a shared pointer.
    auto scope = std::make_shared<AreaVoiceListeningScope>(
        std::weak_ptr<AreaVoiceScopeService>(std::static_pointer_cast<AreaVoiceScopeService>(shared_from_this())),
        autoplay);
    m_scopes.push_back(scope);
    return scope;
}

void AreaVoiceService::forgetScope(const AreaVoiceListeningScope& scope) {
    // Expired entries go as well, because a scope that is being destroyed can no longer be locked
    // and compared.
    std::erase_if(m_scopes, [&scope](const auto& weak) {
        const auto present = weak.lock();
        return !present || present.get() == &scope;
    });
}

void AreaVoiceService::removeUses(const AreaVoiceListeningScope& scope) { removeScope(scope); }

void AreaVoiceService::removeScope(const AreaVoiceListeningScope& scope) {
    std::vector<std::string> ids;
    for (const auto& [id, uses] : m_uses) ids.push_back(id);
    for (const auto& id : ids) {
        // Looked up again for each ID, because cancel() may have removed entries since the list
        // was made.
        auto found = m_uses.find(id);
        if (found == m_uses.end()) continue;
        std::erase_if(found->second, [&scope](const Use& use) { return use.of(scope) || !use.current(); });
        if (!hasUse(id)) cancel(id);
    }
}

// The list can still hold uses whose scope is gone or has moved to another generation, so an entry
// alone does not count.
bool AreaVoiceService::hasUse(const std::string& postId) const {
    const auto found = m_uses.find(postId);
    if (found == m_uses.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [](const Use& use) { return use.current(); });
}

// Ends all interest in a post: its download, use, queue place and fetch slot go, and waiters
// receive an empty result rather than an error. It does not start the next download; callers that
// want the freed slot used call fill().
void AreaVoiceService::cancel(const std::string& postId) {
    if (m_transfer) m_transfer->cancel(postId);
    m_fresh.erase(postId);
    m_uses.erase(postId);
    std::erase_if(m_queued, [&postId](const auto& entry) { return entry.first == postId; });
    m_fetching.erase(postId);
    const auto found = m_waiters.find(postId);
    if (found == m_waiters.end()) return;
    // The waiters are moved out and their entry erased before any is completed, because completing
    // one may resume code that asks for the same post again.
    const std::vector<ClipResult> waiters = std::move(found->second);
    m_waiters.erase(found);
    for (const auto& waiter : waiters) waiter.complete(std::nullopt);
}

void AreaVoiceService::cancelAll() {
    std::vector<std::string> ids;
    for (const auto& [id, uses] : m_uses) ids.push_back(id);
    // Waiters are collected too, as uses can be dropped before them. An ID found in both maps is
    // cancelled twice, and the second time finds nothing.
    for (const auto& [id, waiters] : m_waiters) ids.push_back(id);
    for (const auto& id : ids) cancel(id);
}

void AreaVoiceService::queue(const AreaPost& post) {
    for (auto& entry : m_queued) {
        if (entry.first == post.id) {
            // A post already queued keeps its place and takes the newer copy, so there is at most
            // one entry per ID.
            entry.second = post;
            return;
        }
    }
    m_queued.emplace_back(post.id, post);
}

QCoro::Task<std::optional<LocalAacClip>> AreaVoiceService::request(std::shared_ptr<AreaVoiceListeningScope> scope,
                                                                   AreaPost post) {
    const std::int64_t generation = scope->generation();
    // The same scope asking again for the same post within one generation joins the pending
    // request instead of taking another place. The result is copied, because the entry is erased
    // when the request ends.
    for (const auto& pending : m_pending) {
        if (pending.scope.lock() == scope && pending.generation == generation && pending.postId == post.id) {
            const ClipResult shared = pending.result;
            std::optional<LocalAacClip> clip = co_await shared;
            co_return clip;
        }
    }
    if (closing()) co_return std::nullopt;
    if (m_pending.size() >= kMaximumPending) throw IncomingFileCapacityReached();
    const std::uint64_t serial = m_nextSerial++;
    const ClipResult result;
    // Entered before the work is handed over, since the work may finish at once and erase its
    // entry by serial.
    m_pending.push_back(Pending{scope, generation, post.id, serial, result});
    // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
    // coroutine's frame, while captures would be destroyed with the temporary lambda at the first
    // suspension.
    const bool started = own(
        [](AreaVoiceService* self, std::shared_ptr<AreaVoiceListeningScope> forScope, AreaPost forPost,
           std::uint64_t forSerial, ClipResult into) -> QCoro::Task<void> {
            try {
                auto requesting = self->requestOnce(std::move(forScope), std::move(forPost));
                std::optional<LocalAacClip> clip = co_await requesting;
                into.complete(std::move(clip));
            } catch (...) {
                // The failure goes to the callers awaiting the result, so own() does not report it
                // as well.
                into.fail(std::current_exception());
            }
            std::erase_if(self->m_pending, [forSerial](const Pending& entry) { return entry.serial == forSerial; });
        }(this, scope, post, serial, result),
        "area voice request");
    if (!started) {
        std::erase_if(m_pending, [serial](const Pending& entry) { return entry.serial == serial; });
        co_return std::nullopt;
    }
    std::optional<LocalAacClip> clip = co_await result;
    co_return clip;
}

QCoro::Task<std::optional<LocalAacClip>> AreaVoiceService::requestOnce(std::shared_ptr<AreaVoiceListeningScope> scope,
                                                                       AreaPost post) {
    if (scope->closed() || !scope->inContext() || !allowed(post) || !m_available) co_return std::nullopt;
    const Use use{scope, scope->generation()};
    const std::int64_t generation = m_generation;
    const std::weak_ptr<const int> token = tokenOf(post.id);
    AreaVoiceBinding bound = binding(post);
    // Asked again after each wait: the scope, the service generation, the post's token and the
    // post itself may all have changed in the meantime.
    const std::function<bool()> current = [this, use, generation, token, post] {
        const auto found = m_tokens.find(post.id);
        return use.current() && m_generation == generation && found != m_tokens.end() &&
               found->second == token.lock() && allowed(post);
    };
    auto containing = m_store->contains(bound, current);
    if (co_await containing) {
        auto reading = m_store->read(bound, current);
        std::optional<LocalAacClip> clip = co_await reading;
        // A clip that the store contains but does not return falls through to the download below.
        if (clip) {
            if (!current()) co_return std::nullopt;
            co_return clip;
        }
    }
    if (!current()) co_return std::nullopt;
    auto& uses = m_uses[post.id];
    // One use per scope and generation is enough, so a repeated request adds a waiter but no
    // second use.
    const bool already = std::any_of(uses.begin(), uses.end(), [&](const Use& present) {
        return present.scope.lock() == scope && present.generation == use.generation;
    });
    if (!already) uses.push_back(use);
    const ClipResult waiter;
    // The waiter is in place before fill() runs, so a download that completes during that wait
    // already finds it. It is answered by completed() or by cancel().
    m_waiters[post.id].push_back(waiter);
    queue(post);
    auto filling = fill();
    co_await filling;
    std::optional<LocalAacClip> clip = co_await waiter;
    co_return clip;
}

// Starts a request for every open autoplay scope in context. Own and flagged posts are left out.
void AreaVoiceService::newPost(const AreaPost& post) {
    if (!m_available || !allowed(post) || (m_inputs.isOwn && m_inputs.isOwn(post)) ||
        (m_inputs.unflagged && !m_inputs.unflagged(post))) {
        return;
    }
    for (const auto& weak : std::vector(m_scopes)) {
        const auto scope = weak.lock();
        if (!scope || scope->closed() || !scope->inContext() || !scope->autoplay()) continue;
        own(
            [](AreaVoiceService* self, std::shared_ptr<AreaVoiceListeningScope> forScope,
               AreaPost forPost) -> QCoro::Task<void> {
                // The clip returned here is not used; completed() announces a freshly fetched one
                // through readyClips.
                auto requesting = self->request(std::move(forScope), std::move(forPost));
                co_await requesting;
            }(this, scope, post),
            "area voice autoplay");
    }
}

QCoro::Task<void> AreaVoiceService::fill() {
    // Works from a snapshot, because the waits and cancel() change m_queued. Each entry is looked
    // up again before use, which also yields the newest copy of its post.
    const auto entries = m_queued;
    for (const auto& entry : entries) {
        const std::string id = entry.first;
        if (m_fetching.size() >= kMaximumFetches) co_return;
        const auto still = std::find_if(m_queued.begin(), m_queued.end(),
                                        [&id](const auto& entry) { return entry.first == id; });
        if (still == m_queued.end()) continue;
        const AreaPost present = still->second;
        if (!hasUse(id) || !allowed(present)) {
            cancel(id);
            continue;
        }
        m_queued.erase(still);
        // The slot is taken before the download is awaited, so another fill() running meanwhile
        // counts it. completed() and cancel() give it back.
        m_fetching.insert(id);
        if (!m_transfer) continue;
        const auto transfer = m_transfer;
        std::function<bool()> wanted = [this, id, present] { return hasUse(id) && allowed(present); };
        try {
            auto downloading = transfer->download(present, std::move(wanted));
            co_await downloading;
        } catch (...) {
            error(std::current_exception());
        }
    }
}

void AreaVoiceService::clipCompleted(const AreaPost& post, bool now) {
    const auto found = m_fresh.find(post.id);
    // Once true, this stays true until completed() takes it: a report with now true followed by
    // one with now false still counts as fresh.
    const bool fresh = (found != m_fresh.end() && found->second) || now;
    m_fresh[post.id] = fresh;
    finish(post);
}

void AreaVoiceService::clipAbandoned(const std::string& postId, std::exception_ptr failure) {
    // The clip failed its final check: whoever waits gets nothing, the fetch
    // slot goes to the next clip, and the failure is told.
    cancel(postId);
    error(std::move(failure));
    own(fill(), "area voice fill");
}

// Runs at most one delivery per post at a time; a call made while one is running is dropped.
void AreaVoiceService::finish(const AreaPost& post) {
    if (m_finishing.contains(post.id)) return;
    const std::string id = post.id;
    const SharedResult<void> done;
    // Entered before the work starts, since the work may end at once and erase the entry.
    m_finishing.emplace(id, done);
    own(
        [](AreaVoiceService* self, AreaPost forPost, SharedResult<void> forDone) -> QCoro::Task<void> {
            const std::string forId = forPost.id;
            try {
                auto completing = self->completed(std::move(forPost));
                co_await completing;
            } catch (...) {
                // Erased on failure too, or later calls for this post would be dropped. The
                // rethrow lets own() report the failure.
                self->m_finishing.erase(forId);
                forDone.complete();
                throw;
            }
            self->m_finishing.erase(forId);
            forDone.complete();
        }(this, post, done),
        "area voice completion");
}

QCoro::Task<void> AreaVoiceService::completed(AreaPost post) {
    if (!allowed(post)) {
        cancel(post.id);
        co_return;
    }
    const std::string id = post.id;
    auto reading = m_store->read(binding(post), [this, id] { return hasUse(id); });
    const std::optional<LocalAacClip> clip = co_await reading;
    bool fresh = false;
    // Taken after the read, so that a read that throws leaves the entry for the next upkeep to
    // retry.
    if (const auto found = m_fresh.find(id); found != m_fresh.end()) {
        fresh = found->second;
        m_fresh.erase(found);
    }
    // Decided before m_uses is cleared below, as it depends on a current autoplay use still being
    // listed.
    bool autoplay = false;
    if (fresh && !(m_inputs.unflagged && !m_inputs.unflagged(post))) {
        if (const auto found = m_uses.find(id); found != m_uses.end()) {
            autoplay = std::any_of(found->second.begin(), found->second.end(), [](const Use& use) {
                const auto scope = use.scope.lock();
                return use.current() && scope && scope->autoplay();
            });
        }
    }
    std::vector<ClipResult> waiters;
    if (const auto found = m_waiters.find(id); found != m_waiters.end()) {
        waiters = std::move(found->second);
        m_waiters.erase(found);
    }
    m_uses.erase(id);
    std::erase_if(m_queued, [&id](const auto& entry) { return entry.first == id; });
    m_fetching.erase(id);
    // All state of the post is gone by now, so a resumed waiter can request it again without
    // meeting leftovers. The clip may be empty, and the waiters then get nothing.
    for (const auto& waiter : waiters) waiter.complete(clip);
    // Checked again, because resuming the waiters may have changed whether the post is allowed.
    if (autoplay && !m_readyClosed && allowed(post)) Q_EMIT readyClips(post);
    // The slot given back above goes to the next queued post.
    auto filling = fill();
    co_await filling;
}

QCoro::Task<std::optional<LocalAacClip>> AreaVoiceService::read(std::string postId) {
    const std::optional<AreaPost> post = postById(postId);
    // The post must still be in the present list; a stored clip alone is not enough. Nothing is
    // downloaded on this path.
    if (!post || !allowed(*post)) co_return std::nullopt;
    AreaVoiceBinding bound = binding(*post);
    auto containing = m_store->contains(bound);
    if (!co_await containing) co_return std::nullopt;
    auto reading = m_store->read(std::move(bound));
    std::optional<LocalAacClip> clip = co_await reading;
    co_return clip;
}

QCoro::Task<bool> AreaVoiceService::claim(std::string postId, std::function<bool()> check) {
    const std::optional<AreaPost> post = postById(postId);
    // A post that is gone or refused counts as not claimed; otherwise the store decides.
    if (!post || !allowed(*post)) co_return false;
    auto claiming = m_store->claimPlayback(binding(*post), std::move(check));
    const bool claimed = co_await claiming;
    co_return claimed;
}

// --- Publishing -------------------------------------------------------------------

QCoro::Task<AreaPost> AreaVoiceService::send(std::shared_ptr<const void> key, std::string text, LocalAacClip clip,
                                             std::function<bool()> check) {
    auto starting = ready();
    co_await starting;
    // ready() also returns when a close cut the start short, so this has to be asked before the
    // sources are used.
    if (closing()) throw StateError(kSourceUnavailable);
    auto sending = m_sources->send(std::move(key), std::move(text), std::move(clip), std::move(check));
    AreaPost post = co_await sending;
    co_return post;
}

}  // namespace ulvox
