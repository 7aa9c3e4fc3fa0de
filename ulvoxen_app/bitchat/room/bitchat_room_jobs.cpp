/*
 * Every entered job has a shared result in the running map; dropping its ticket removes the entry
 * and completes the result, which is what a draining close waits on.
 */
#include "ulvoxen_app/bitchat/room/bitchat_room_jobs.h"

#include <utility>

namespace ulvox::bitchat {

BitchatRoomJobs::Ticket& BitchatRoomJobs::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        leave();
        m_jobs = std::move(other.m_jobs);
        m_id = other.m_id;
    }
    return *this;
}

void BitchatRoomJobs::Ticket::leave() {
    if (const auto jobs = std::exchange(m_jobs, nullptr)) jobs->leave(m_id);
}

BitchatRoomJobs::Ticket BitchatRoomJobs::enter() {
    const std::uint64_t id = m_next++;
    m_running.emplace(id, SharedResult<void>());
    return Ticket(shared_from_this(), id);
}

void BitchatRoomJobs::leave(std::uint64_t id) {
    const auto found = m_running.find(id);
    if (found == m_running.end()) return;
    const SharedResult<void> ended = found->second;
    // Erased before completing, so a drain that resumes on the completion does not find the
    // finished entry again.
    m_running.erase(found);
    ended.complete();
}

QCoro::Task<void> BitchatRoomJobs::drained() {
    const std::shared_ptr<BitchatRoomJobs> self = shared_from_this();
    while (!self->m_running.empty()) {
        // Copied, because the leaving job erases this map entry during the wait.
        const SharedResult<void> running = self->m_running.begin()->second;
        co_await running;
    }
}

}  // namespace ulvox::bitchat
