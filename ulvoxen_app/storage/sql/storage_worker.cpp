#include "ulvoxen_app/storage/sql/storage_worker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvox_protocol/crypto_thread_state.h"

namespace ulvox {

using detail::StorageJob;

namespace detail {

// Shared by the worker's jobs (which ask and wait) and the loop thread
// (which answers, and stops the channel before it waits for the worker).
struct LoopCallChannel {
    struct Call {
        std::function<bool()> question;
        bool answered = false;
        // Set by the asking job when it stopped waiting: the loop skips it.
        bool abandoned = false;
        bool value = false;
        std::exception_ptr error;
    };

    std::mutex mutex;
    std::condition_variable answered;
    QThread* loopThread = nullptr;
    // Null once the worker stops.
    QObject* loopContext = nullptr;
};

}  // namespace detail

bool LoopCaller::ask(const std::function<bool()>& question) const {
    auto& channel = *m_channel;
    if (QThread::currentThread() == channel.loopThread) return question();
    auto call = std::make_shared<detail::LoopCallChannel::Call>();
    call->question = question;
    std::unique_lock lock(channel.mutex);
    if (channel.loopContext == nullptr) throw StateError(kStorageWorkerStopped);
    QMetaObject::invokeMethod(
        channel.loopContext,
        [channel = m_channel, call] {
            {
                const std::lock_guard guard(channel->mutex);
                if (call->abandoned) return;
            }
            bool value = false;
            std::exception_ptr error;
            try {
                value = call->question();
            } catch (...) {
                error = std::current_exception();
            }
            const std::lock_guard guard(channel->mutex);
            call->value = value;
            call->error = error;
            call->answered = true;
            channel->answered.notify_all();
        },
        Qt::QueuedConnection);
    channel.answered.wait(lock, [&] { return call->answered || channel.loopContext == nullptr; });
    if (!call->answered) {
        call->abandoned = true;
        throw StateError(kStorageWorkerStopped);
    }
    if (call->error) std::rethrow_exception(call->error);
    return call->value;
}

StorageConnection::StorageConnection(StorageWorker& worker, std::string name)
    : m_worker(&worker), m_name(std::move(name)), m_slot(std::make_shared<detail::StorageSlot>()) {}

StorageConnection::~StorageConnection() {
    beginClose();
    // Nobody will deliver to a connection that is gone: whatever still runs
    // ends unobserved, and its awaiters must not wait for ever.
    abandonAll(std::make_exception_ptr(StateError(kStorageConnectionClosed)));
}

SharedResult<void> StorageConnection::openWith(std::function<std::unique_ptr<SqlDatabase>()> opener) {
    SharedResult<void> result;
    if (m_open && !m_closed) {
        result.complete();
        return result;
    }
    auto work = [opener = std::move(opener)](std::unique_ptr<SqlDatabase>& database) {
        if (database) return;
        auto opened = opener();
        if (!opened) throw DatabaseException("Storage opener returned no database");
        database = std::move(opened);
    };
    auto settle = [this, result] {
        m_open = true;
        result.complete();
    };
    enqueue(std::move(work), std::move(settle), failWith(result));
    return result;
}

void StorageConnection::enqueue(std::function<void(std::unique_ptr<SqlDatabase>&)> work,
                                std::function<void()> settle, std::function<void(std::exception_ptr)> fail) {
    if (m_closed || m_worker == nullptr) {
        fail(std::make_exception_ptr(StateError(kStorageConnectionClosed)));
        return;
    }
    auto job = std::make_shared<StorageJob>();
    job->id = m_nextId++;
    job->work = std::move(work);
    m_pending.emplace(job->id, Pending{job, std::move(settle), std::move(fail)});
    StorageWorker* worker = m_worker;
    m_worker->post([worker, job, slot = m_slot, self = weak_from_this()] {
        int expected = StorageJob::queued;
        if (!job->phase.compare_exchange_strong(expected, StorageJob::running)) return;
        try {
            job->work(slot->database);
        } catch (...) {
            job->error = std::current_exception();
        }
        // What the job captured is released on the thread that used it.
        job->work = nullptr;
        job->phase.store(StorageJob::finished);
        worker->deliver([self, id = job->id] {
            if (auto connection = self.lock()) connection->deliver(id);
        });
    });
}

void StorageConnection::deliver(std::uint64_t id) {
    const auto found = m_pending.find(id);
    if (found == m_pending.end()) return;
    Pending pending = std::move(found->second);
    m_pending.erase(found);
    if (pending.job->error) {
        pending.fail(pending.job->error);
    } else {
        pending.settle();
    }
}

void StorageConnection::abandonAll(const std::exception_ptr& error) {
    auto pending = std::exchange(m_pending, {});
    for (auto& [id, entry] : pending) entry.fail(error);
}

bool StorageConnection::canRunHere() const {
    return m_open && !m_closed && m_pending.empty() && m_slot->database && m_worker != nullptr &&
           QThread::currentThread() == m_worker->m_loopContext->thread();
}

SqlDatabase& StorageConnection::database() {
    if (m_closed) throw StateError(kStorageConnectionClosed);
    if (!m_pending.empty()) throw StateError(kStorageConnectionBusy);
    // No job is queued or running, so the worker does not touch the slot.
    if (!m_open || !m_slot->database) throw StateError(kStorageConnectionNotOpen);
    return *m_slot->database;
}

void StorageConnection::beginClose() {
    if (m_closed) return;
    m_closed = true;
    m_open = false;
    std::vector<std::function<void(std::exception_ptr)>> cancelled;
    for (auto entry = m_pending.begin(); entry != m_pending.end();) {
        int expected = StorageJob::queued;
        if (entry->second.job->phase.compare_exchange_strong(expected, StorageJob::cancelled)) {
            cancelled.push_back(std::move(entry->second.fail));
            entry = m_pending.erase(entry);
        } else {
            ++entry;
        }
    }
    if (m_pending.empty() || m_worker == nullptr) {
        // Idle: the worker holds no job of this connection, so it closes here.
        m_slot->database.reset();
        m_closing.complete();
    } else {
        // The close queues behind the running job, the only one left.
        StorageWorker* worker = m_worker;
        m_worker->post([worker, slot = m_slot, closing = m_closing] {
            slot->database.reset();
            worker->deliver([closing] { closing.complete(); });
        });
    }
    const auto error = std::make_exception_ptr(StateError(kStorageJobCancelled));
    for (auto& fail : cancelled) fail(error);
}

QCoro::Task<void> StorageConnection::close() {
    beginClose();
    const SharedResult<void> closing = m_closing;
    co_await closing;
}

StorageWorker::StorageWorker(std::string threadName)
    : m_thread(std::make_unique<QThread>()),
      m_loopContext(std::make_unique<QObject>()),
      m_loopCalls(std::make_shared<detail::LoopCallChannel>()) {
    m_loopCalls->loopThread = m_loopContext->thread();
    m_loopCalls->loopContext = m_loopContext.get();
    m_thread->setObjectName(QString::fromStdString(threadName));
    m_workerContext = new QObject;
    m_workerContext->moveToThread(m_thread.get());
    // Deleted on the worker thread as it finishes.
    QObject::connect(m_thread.get(), &QThread::finished, m_workerContext, &QObject::deleteLater);
    m_thread->start();
}

StorageWorker::~StorageWorker() {
    for (const auto& weak : m_connections) {
        if (auto connection = weak.lock()) connection->beginClose();
    }
    // A job waiting for the loop's answer would wait for ever once the loop
    // waits for the thread: it is told the worker stopped instead.
    {
        const std::lock_guard guard(m_loopCalls->mutex);
        m_loopCalls->loopContext = nullptr;
    }
    m_loopCalls->answered.notify_all();
    // Queued after every close, so each connection closes on the worker first.
    // OpenSSL's state for this thread (SQLCipher's random generators) is
    // freed here too: OpenSSL frees it only after the thread function has
    // returned, which the wait below does not wait for, so a worker that
    // stops at exit could lose the race with OpenSSL's own clean-up.
    post([] {
        crypto::releaseThreadState();
        QThread::currentThread()->quit();
    });
    m_thread->wait();
    // Results that reached the loop's queue are true outcomes: hand them over.
    QCoreApplication::sendPostedEvents(m_loopContext.get(), QEvent::MetaCall);
    const auto stopped = std::make_exception_ptr(StateError(kStorageWorkerStopped));
    for (const auto& weak : m_connections) {
        if (auto connection = weak.lock()) {
            connection->abandonAll(stopped);
            connection->m_worker = nullptr;
        }
    }
}

std::shared_ptr<StorageConnection> StorageWorker::connect(std::string name) {
    std::erase_if(m_connections, [](const auto& weak) { return weak.expired(); });
    std::shared_ptr<StorageConnection> connection(new StorageConnection(*this, std::move(name)));
    m_connections.push_back(connection);
    return connection;
}

namespace {

std::atomic<int> g_stepsInFlight{0};

// Counts one posted step until the step, run or not, is destroyed.
struct StepInFlight {
    StepInFlight() { g_stepsInFlight.fetch_add(1, std::memory_order_relaxed); }
    ~StepInFlight() { g_stepsInFlight.fetch_sub(1, std::memory_order_release); }
    StepInFlight(const StepInFlight&) = delete;
    StepInFlight& operator=(const StepInFlight&) = delete;
};

}  // namespace

int StorageWorker::stepsInFlight() { return g_stepsInFlight.load(std::memory_order_acquire); }

void StorageWorker::post(std::function<void()> function) {
    QMetaObject::invokeMethod(
        m_workerContext,
        [function = std::move(function), counted = std::make_shared<StepInFlight>()] {
            static_cast<void>(counted);
            function();
        },
        Qt::QueuedConnection);
}

void StorageWorker::deliver(std::function<void()> function) {
    QMetaObject::invokeMethod(m_loopContext.get(), std::move(function), Qt::QueuedConnection);
}

}  // namespace ulvox
