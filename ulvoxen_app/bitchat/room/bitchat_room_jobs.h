// BitchatRoomJobs: the set of running jobs of the public room or of one of
// its radio bindings, so that a close can wait until every one has ended.
// A job enters with a ticket and leaves when the ticket is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"

namespace ulvox::bitchat {

class BitchatRoomJobs : public std::enable_shared_from_this<BitchatRoomJobs> {
public:
    // Leaves the set and completes the job's entry when destroyed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(std::shared_ptr<BitchatRoomJobs> jobs, std::uint64_t id) : m_jobs(std::move(jobs)), m_id(id) {}
        Ticket(Ticket&& other) noexcept : m_jobs(std::move(other.m_jobs)), m_id(other.m_id) {}
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { leave(); }
        // Leaves now; later calls do nothing.
        void leave();

    private:

        std::shared_ptr<BitchatRoomJobs> m_jobs;
        std::uint64_t m_id = 0;
    };

    static std::shared_ptr<BitchatRoomJobs> create() { return std::shared_ptr<BitchatRoomJobs>(new BitchatRoomJobs()); }

    Ticket enter();
    bool empty() const { return m_running.empty(); }
    std::size_t size() const { return m_running.size(); }
    // Completes once the set is empty, waiting again for jobs that entered
    // meanwhile.
    QCoro::Task<void> drained();

private:
    BitchatRoomJobs() = default;
    void leave(std::uint64_t id);

    std::map<std::uint64_t, SharedResult<void>> m_running;
    std::uint64_t m_next = 1;
};

}  // namespace ulvox::bitchat
