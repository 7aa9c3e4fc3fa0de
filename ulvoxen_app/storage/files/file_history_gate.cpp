// The file history gate: running operations, their cancellation and the
// erasure's wait for them.
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

FileHistoryOperation::FileHistoryOperation(std::string peer) : m_peer(std::move(peer)) {}

void FileHistoryOperation::check() const {
    if (m_error) std::rethrow_exception(m_error);
}

void FileHistoryOperation::cancel() { cancel(std::make_exception_ptr(FileHistoryErasedException())); }

void FileHistoryOperation::cancel(std::exception_ptr error) {
    if (m_error || !error) return;
    m_error = std::move(error);
    // Wakes a network wait now; it finds the error already set.
    m_cancellation.cancel();
}

FileHistoryGate::FileHistoryGate() : m_state(std::make_shared<State>()) {}

FileHistoryGate::Entry::Entry(std::shared_ptr<State> state, std::uint64_t id, Handle handle)
    : m_state(std::move(state)), m_id(id), m_handle(std::move(handle)) {}

FileHistoryGate::Entry::~Entry() {
    m_state->operations.erase(m_id);
    m_handle->m_done.complete();
}

FileHistoryGate::ErasureScope::ErasureScope(std::shared_ptr<State> state) : m_state(std::move(state)) {
    m_state->erasing = true;
    ++m_state->epoch;
    m_state->erasure = m_ended;
    // Cancelling resumes network waits at once, and an operation that ends
    // there leaves the running set: cancel from a snapshot.
    for (const auto& handle : running(*m_state)) {
        if (!handle->cancelled()) handle->cancel(std::make_exception_ptr(FileHistoryErasedException()));
    }
}

FileHistoryGate::ErasureScope::~ErasureScope() {
    m_state->erasing = false;
    m_ended.complete();
}

std::pair<std::uint64_t, FileHistoryGate::Handle> FileHistoryGate::enter(std::string peer) {
    auto handle = std::make_shared<FileHistoryOperation>(std::move(peer));
    const auto id = m_state->nextId++;
    m_state->operations.emplace(id, handle);
    if (m_state->erasing) handle->cancel(std::make_exception_ptr(FileHistoryErasedException()));
    return {id, std::move(handle)};
}

std::vector<FileHistoryGate::Handle> FileHistoryGate::running(const State& state) {
    std::vector<Handle> handles;
    handles.reserve(state.operations.size());
    for (const auto& [id, handle] : state.operations) handles.push_back(handle);
    return handles;
}

QCoro::Task<void> FileHistoryGate::awaitEnded(std::vector<Handle> handles) {
    for (const auto& handle : handles) co_await handle->done();
}

QCoro::Task<void> FileHistoryGate::awaitIdle(std::shared_ptr<State> state) {
    // Operations that start while the erasure waits are cancelled before
    // they begin, but one that may parse still runs: wait for those too, so
    // that the erasure starts with nothing running.
    while (!state->operations.empty()) co_await awaitEnded(running(*state));
}

QCoro::Task<void> FileHistoryGate::retirePeer(std::string peer) {
    std::vector<Handle> handles;
    for (const auto& handle : running(*m_state)) {
        if (handle->peer() == peer) handles.push_back(handle);
    }
    for (const auto& handle : handles) {
        if (!handle->cancelled()) handle->cancel(std::make_exception_ptr(FileTransferStoppedException()));
    }
    co_await awaitEnded(std::move(handles));
}

FileHistoryGate::Capture FileHistoryGate::capture() const {
    const std::weak_ptr<const State> weak = m_state;
    const auto epoch = m_state->epoch;
    const bool erasingAtCapture = m_state->erasing;
    return [weak, epoch, erasingAtCapture] {
        const auto state = weak.lock();
        return state && !erasingAtCapture && !state->erasing && state->epoch == epoch;
    };
}

}  // namespace ulvox
