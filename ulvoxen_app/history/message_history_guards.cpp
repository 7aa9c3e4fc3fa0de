/*
 * Runs each erasure of message history inside nested guards and keeps track of those under way.
 * runChain() records the erasure in m_pending, copies both guard maps into a Chain and starts
 * step(), which hands each guard a continuation leading to the next step, until the erasure itself
 * runs. The shared result in the pending entry is completed on success and on failure, and
 * finishClosing() waits for it before it drops the guards.
 */
#include "ulvoxen_app/history/message_history_guards.h"

#include <exception>
#include <vector>

#include <QPointer>

namespace ulvox {

// One erasure's snapshot of the guards, and which steps it has entered: a
// guard continues exactly once, and the erasure runs exactly once.
struct MessageHistoryGuards::Chain {
    std::vector<MessageHistoryGuard> guards;
    MessageHistoryScope scope;
    MessageHistoryContinuation erase;
    // One flag for each guard and a last one for the erasure: two guards make three flags.
    std::vector<char> entered;
};

MessageHistoryGuards::MessageHistoryGuards(QObject* parent) : QObject(parent), m_tasks(kClosed) {}

MessageHistoryGuards::~MessageHistoryGuards() = default;

std::function<void()> MessageHistoryGuards::registerGuard(MessageHistoryGuard guard, bool storage) {
    if (m_closed) throw StateError(kClosed);
    // Ids only grow and std::map iterates by key, so the guards come out in registration order.
    const auto id = m_nextGuard++;
    (storage ? m_storageGuards : m_messageGuards).emplace(id, std::move(guard));
    // The QPointer turns the removal into a no-op once the registry is destroyed; a second call
    // finds no such id.
    return [owner = QPointer<MessageHistoryGuards>(this), id, storage] {
        if (owner) (storage ? owner->m_storageGuards : owner->m_messageGuards).erase(id);
    };
}

bool MessageHistoryGuards::erasingWhere(const std::function<bool(const MessageHistoryScope&)>& test) const {
    for (const auto& [id, pending] : m_pending) {
        if (test(pending.scope)) return true;
    }
    return false;
}

void MessageHistoryGuards::announce() { Q_EMIT changed(); }

QCoro::Task<void> MessageHistoryGuards::runChain(MessageHistoryScope scope, MessageHistoryContinuation erase) {
    const auto id = m_nextErasure++;
    m_pending.emplace(id, PendingErasure{scope, SharedResult<void>()});
    announce();

    auto chain = std::make_shared<Chain>();
    chain->guards.reserve(m_messageGuards.size() + m_storageGuards.size());
    for (const auto& [guardId, guard] : m_messageGuards) chain->guards.push_back(guard);
    for (const auto& [guardId, guard] : m_storageGuards) chain->guards.push_back(guard);
    chain->scope = std::move(scope);
    chain->erase = std::move(erase);
    chain->entered.assign(chain->guards.size() + 1, 0);

    std::exception_ptr failure;
    try {
        auto running = step(chain, 0);
        co_await running;
        // A guard that returned normally without continuing threw nothing; only the unset last
        // flag shows it.
        if (!chain->entered.back()) throw StateError(kGuardSkipped);
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto pending = m_pending.find(id); pending != m_pending.end()) {
        const SharedResult<void> done = pending->second.done;
        // Erased before it is completed, so the loop in finishClosing() does not find this entry
        // again when it wakes. `done` is copied first because erasing destroys the entry.
        m_pending.erase(pending);
        done.complete();
    }
    if (!m_closed) announce();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MessageHistoryGuards::step(std::shared_ptr<Chain> chain, std::size_t index) {
    if (chain->entered[index]) throw StateError(kGuardRepeated);
    chain->entered[index] = 1;
    if (index == chain->guards.size()) {
        auto erasing = chain->erase();
        co_await erasing;
        co_return;
    }
    MessageHistoryContinuation next = [chain, index] { return step(chain, index + 1); };
    const MessageHistoryGuard& guard = chain->guards[index];
    auto guarding = guard(chain->scope, std::move(next));
    co_await guarding;
}

QCoro::Task<void> MessageHistoryGuards::close() {
    if (!m_closing) {
        m_closed = true;
        m_closing = m_tasks.run([this] { return finishClosing(); });
    }
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> MessageHistoryGuards::finishClosing() {
    // Reads begin() afresh each round, since entries disappear during the wait.
    while (!m_pending.empty()) {
        const SharedResult<void> done = m_pending.begin()->second.done;
        auto waiting = done.wait(m_tasks.token());
        co_await waiting;
    }
    m_messageGuards.clear();
    m_storageGuards.clear();
    disconnect(this, &MessageHistoryGuards::changed, nullptr, nullptr);
}

}  // namespace ulvox
