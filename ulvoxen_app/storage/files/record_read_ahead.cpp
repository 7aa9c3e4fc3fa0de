// The window of records opened ahead, and the worker threads that open them.
#include "ulvoxen_app/storage/files/record_read_ahead.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <deque>
#include <mutex>
#include <utility>

namespace ulvox {
namespace {

// One thread is left to the reader itself; more than four would not be fed
// by one reader.
int workerLimit() {
    static const int limit = std::clamp(QThread::idealThreadCount() - 1, 1, 4);
    return limit;
}

// A pool of its own: openings ahead are short and many, and must not queue
// behind the long jobs of the shared pool (or hold them up).
QThreadPool* readAheadPool() {
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(workerLimit());
        return created;
    }();
    return pool;
}

}  // namespace

void RecordReadAhead::endWorkers() {
    // QThreadPool::waitForDone also removes the threads it waited for.
    readAheadPool()->waitForDone();
}

// The records queued for opening and the workers that drain them, shared
// with the workers: one lock guards the queue and every slot's state. A
// worker opens queued records one after another until none is left, so a
// steady reader costs a queue entry per record, not a thread wake-up.
struct RecordReadAhead::Slot {
    enum class State { queued, running, finished, cancelled };

    Slot(std::int64_t record, std::int64_t bytes) : index(record), width(bytes) {}
    ~Slot() { wipeMemory(plaintext); }

    const std::int64_t index;
    const std::int64_t width;
    State state = State::queued;
    Bytes plaintext;
    std::exception_ptr error;
};

struct RecordReadAhead::Shared {
    explicit Shared(OpenRecord openRecord) : open(std::move(openRecord)) {}

    const OpenRecord open;
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Slot>> queued;
    int workers = 0;
};

RecordReadAhead::RecordReadAhead(std::int64_t recordCount, std::function<std::int64_t(std::int64_t)> width,
                                 OpenRecord open)
    : m_recordCount(recordCount), m_width(std::move(width)), m_shared(std::make_shared<Shared>(std::move(open))) {}

RecordReadAhead::~RecordReadAhead() { stop(); }

std::optional<Bytes> RecordReadAhead::take(std::int64_t index) {
    if (m_stopped) return std::nullopt;
    const bool ahead = [&] {
        // Records the reader skipped are dropped; a backward jump drops them all.
        std::size_t skipped = 0;
        while (skipped < m_window.size() && m_window[skipped]->index < index) ++skipped;
        if (skipped > 0) drop(skipped);
        return !m_window.empty() && m_window.front()->index == index;
    }();
    const bool sequential = ahead || index == m_last + 1;
    m_last = index;
    if (!ahead) {
        drop(m_window.size());
        if (sequential) fillFrom(index + 1);
        return std::nullopt;
    }
    auto slot = std::move(m_window.front());
    m_window.pop_front();
    // The next ones are queued before this one is waited for, so the
    // workers stay busy meanwhile.
    fillFrom(index + 1);
    std::unique_lock lock(m_shared->mutex);
    if (slot->state == Slot::State::queued) {
        // Still waiting for a worker: the reader is quicker opening it itself.
        slot->state = Slot::State::cancelled;
        return std::nullopt;
    }
    m_shared->finished.wait(lock, [&] { return slot->state == Slot::State::finished; });
    if (slot->error) std::rethrow_exception(slot->error);
    return std::exchange(slot->plaintext, Bytes());
}

void RecordReadAhead::stop() {
    m_stopped = true;
    drop(m_window.size());
}

void RecordReadAhead::drop(std::size_t count) {
    if (count == 0) return;
    std::unique_lock lock(m_shared->mutex);
    for (std::size_t i = 0; i < count; ++i) {
        auto& slot = m_window[i];
        if (slot->state == Slot::State::queued) slot->state = Slot::State::cancelled;
        m_shared->finished.wait(lock, [&] { return slot->state != Slot::State::running; });
    }
    lock.unlock();
    m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(count));
}

void RecordReadAhead::fillFrom(std::int64_t next) {
    if (m_stopped || static_cast<std::int64_t>(m_window.size()) > kWindow / 2) return;
    const auto until = std::min(m_recordCount, next + kWindow);
    auto index = m_window.empty() ? next : m_window.back()->index + 1;
    if (index >= until) return;
    int start = 0;
    {
        std::lock_guard lock(m_shared->mutex);
        for (; index < until; ++index) {
            auto slot = std::make_shared<Slot>(index, m_width(index));
            m_window.push_back(slot);
            m_shared->queued.push_back(std::move(slot));
        }
        while (m_shared->workers < workerLimit() &&
               static_cast<std::size_t>(m_shared->workers) < m_shared->queued.size()) {
            ++m_shared->workers;
            ++start;
        }
    }
    for (; start > 0; --start) readAheadPool()->start([shared = m_shared] { work(*shared); });
}

void RecordReadAhead::work(Shared& shared) {
    // The sealed bytes are ciphertext: kept per thread, unwiped.
    thread_local Bytes sealed;
    std::unique_lock lock(shared.mutex);
    while (!shared.queued.empty()) {
        auto slot = std::move(shared.queued.front());
        shared.queued.pop_front();
        if (slot->state != Slot::State::queued) continue;
        slot->state = Slot::State::running;
        lock.unlock();
        Bytes plaintext;
        std::exception_ptr error;
        try {
            plaintext.resize(static_cast<std::size_t>(slot->width));
            shared.open(slot->index, plaintext, sealed);
        } catch (...) {
            error = std::current_exception();
            wipeMemory(plaintext);
        }
        lock.lock();
        slot->plaintext = std::move(plaintext);
        slot->error = std::move(error);
        slot->state = Slot::State::finished;
        shared.finished.notify_all();
    }
    --shared.workers;
}

}  // namespace ulvox
