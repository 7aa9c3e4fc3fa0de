// The window of records opened ahead, and the worker threads that open them.
#include "ulvoxen_app/service/storage/files/record_read_ahead.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace ulvox {
namespace {

// A pool of its own: openings ahead are short and many, and must not queue
// behind the long jobs of the shared pool (or hold them up). One thread is
// left to the reader itself; more than four would not be fed by one reader.
QThreadPool* readAheadPool() {
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 4));
        return created;
    }();
    return pool;
}

}  // namespace

struct RecordReadAhead::Slot {
    enum class State { queued, running, finished, cancelled };

    Slot(std::int64_t record, std::int64_t bytes) : index(record), width(bytes) {}
    ~Slot() { wipeMemory(plaintext); }

    const std::int64_t index;
    const std::int64_t width;
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::queued;
    Bytes plaintext;
    std::exception_ptr error;
};

RecordReadAhead::RecordReadAhead(std::int64_t recordCount, std::function<std::int64_t(std::int64_t)> width,
                                 OpenRecord open)
    : m_recordCount(recordCount),
      m_width(std::move(width)),
      m_open(std::make_shared<const OpenRecord>(std::move(open))) {}

RecordReadAhead::~RecordReadAhead() { stop(); }

std::optional<Bytes> RecordReadAhead::take(std::int64_t index) {
    if (m_stopped) return std::nullopt;
    // Records the reader skipped are dropped; a backward jump drops them all.
    while (!m_window.empty() && m_window.front()->index < index) {
        auto skipped = std::move(m_window.front());
        m_window.pop_front();
        std::unique_lock lock(skipped->mutex);
        if (skipped->state == Slot::State::queued) skipped->state = Slot::State::cancelled;
        skipped->changed.wait(lock, [&] { return skipped->state != Slot::State::running; });
    }
    const bool ahead = !m_window.empty() && m_window.front()->index == index;
    const bool sequential = ahead || index == m_last + 1;
    m_last = index;
    if (!ahead) {
        dropAll();
        if (sequential) fillFrom(index + 1);
        return std::nullopt;
    }
    auto slot = std::move(m_window.front());
    m_window.pop_front();
    // The next ones are queued before this one is waited for, so the
    // workers stay busy meanwhile.
    fillFrom(index + 1);
    std::unique_lock lock(slot->mutex);
    if (slot->state == Slot::State::queued) {
        // Still waiting for a worker: the reader is quicker opening it itself.
        slot->state = Slot::State::cancelled;
        return std::nullopt;
    }
    slot->changed.wait(lock, [&] { return slot->state == Slot::State::finished; });
    if (slot->error) std::rethrow_exception(slot->error);
    return std::exchange(slot->plaintext, Bytes());
}

void RecordReadAhead::stop() {
    m_stopped = true;
    dropAll();
}

void RecordReadAhead::dropAll() {
    for (auto& slot : m_window) {
        std::unique_lock lock(slot->mutex);
        if (slot->state == Slot::State::queued) slot->state = Slot::State::cancelled;
        slot->changed.wait(lock, [&] { return slot->state != Slot::State::running; });
    }
    m_window.clear();
}

void RecordReadAhead::fillFrom(std::int64_t next) {
    if (m_stopped) return;
    const auto until = std::min(m_recordCount, next + kWindow);
    auto index = m_window.empty() ? next : m_window.back()->index + 1;
    for (; index < until; ++index) {
        auto slot = std::make_shared<Slot>(index, m_width(index));
        m_window.push_back(slot);
        readAheadPool()->start([slot = std::move(slot), open = m_open] {
            {
                std::lock_guard lock(slot->mutex);
                if (slot->state != Slot::State::queued) return;
                slot->state = Slot::State::running;
            }
            // The sealed bytes are ciphertext: kept per thread, unwiped.
            thread_local Bytes sealed;
            Bytes plaintext;
            std::exception_ptr error;
            try {
                plaintext.resize(static_cast<std::size_t>(slot->width));
                (*open)(slot->index, plaintext, sealed);
            } catch (...) {
                error = std::current_exception();
                wipeMemory(plaintext);
            }
            {
                std::lock_guard lock(slot->mutex);
                slot->plaintext = std::move(plaintext);
                slot->error = std::move(error);
                slot->state = Slot::State::finished;
            }
            slot->changed.notify_all();
        });
    }
}

}  // namespace ulvox
