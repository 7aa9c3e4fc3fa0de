// MessageHistoryGuards: the registry through which features that keep state
// belonging to message history (media in playback, pending reactions,
// recordings, moments, public voice clips, a finding session) take part in
// its erasure. Every erasure runs through run() with the scope it covers;
// each registered guard wraps the rest of the erasure, so it can stop
// touching what is being erased before the erasure and carry on after it.
// erasingWhere() answers at once whether an erasure that concerns the
// caller is under way, and changed() tells that its answer may have moved.
//
// The chain of one erasure is the message guards in registration order,
// then the storage guards (the stores of public voice clips, monitor
// recordings and moments) in registration order, then the erasure: the first
// message guard is the outermost wrapper. Registrations made or removed
// while an erasure runs change only later erasures.
//
// All calls run on the event loop. close() refuses new registrations and
// erasures, waits for the running ones and forgets every guard.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/history/message_history_scope.h"

namespace ulvox {

// The rest of an erasure, handed to a guard: the guard calls it once and
// awaits it; a failure of the erasure comes out of it.
using MessageHistoryContinuation = std::function<QCoro::Task<void>()>;
// A guard: given the scope and the continuation, does its work around the
// continuation. A guard the scope does not concern just awaits the
// continuation. Arguments are taken by value: the guard is a coroutine.
using MessageHistoryGuard = std::function<QCoro::Task<void>(MessageHistoryScope scope, MessageHistoryContinuation next)>;

class MessageHistoryGuards : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kClosed = "Message history is closed";
    // A guard that returned without continuing, or continued twice.
    static constexpr const char* kGuardSkipped = "Message history guard skipped the erasure";
    static constexpr const char* kGuardRepeated = "Message history guard continued twice";

    explicit MessageHistoryGuards(QObject* parent = nullptr);
    ~MessageHistoryGuards() override;

    // Adds the guard to the message guards, or to the storage guards, and
    // answers the call that removes it again. StateError kClosed after
    // close().
    std::function<void()> registerGuard(MessageHistoryGuard guard, bool storage = false);

    // Runs `erase` () -> QCoro::Task<R> inside every guard and answers its
    // result; a failure of a guard or of the erasure comes out unchanged,
    // after the erasure was counted as ended. StateError kClosed after
    // close().
    template <typename Erase>
    auto run(MessageHistoryScope scope, Erase erase) -> std::invoke_result_t<Erase&> {
        using R = typename detail::OperationResultT<Erase>;
        if (m_closed) throw StateError(kClosed);
        if constexpr (std::is_void_v<R>) {
            MessageHistoryContinuation inner = [&erase]() -> QCoro::Task<void> { return erase(); };
            auto running = runChain(std::move(scope), std::move(inner));
            co_await running;
        } else {
            std::optional<R> result;
            MessageHistoryContinuation inner = [&erase, &result]() { return eraseInto(erase, result); };
            auto running = runChain(std::move(scope), std::move(inner));
            co_await running;
            R value = std::move(*result);
            co_return value;
        }
    }

    // Whether the scope of a running erasure passes `test`.
    bool erasingWhere(const std::function<bool(const MessageHistoryScope&)>& test) const;
    std::size_t runningErasures() const { return m_pending.size(); }
    bool isClosed() const { return m_closed; }

    // Once; every call answers the same closing.
    QCoro::Task<void> close();

Q_SIGNALS:
    // An erasure started or ended: erasingWhere() may answer otherwise now.
    // Delivered synchronously, before the first guard runs and before run()
    // returns.
    void changed();

private:
    struct Chain;
    struct PendingErasure {
        MessageHistoryScope scope;
        SharedResult<void> done;
    };

    template <typename Erase, typename R>
    static QCoro::Task<void> eraseInto(Erase& erase, std::optional<R>& result) {
        auto running = erase();
        result.emplace(co_await running);
    }

    QCoro::Task<void> runChain(MessageHistoryScope scope, MessageHistoryContinuation erase);
    static QCoro::Task<void> step(std::shared_ptr<Chain> chain, std::size_t index);
    QCoro::Task<void> finishClosing();
    void announce();

    std::map<std::uint64_t, MessageHistoryGuard> m_messageGuards;
    std::map<std::uint64_t, MessageHistoryGuard> m_storageGuards;
    std::uint64_t m_nextGuard = 1;
    std::map<std::uint64_t, PendingErasure> m_pending;
    std::uint64_t m_nextErasure = 1;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
