// GatheringParcelsInFlight: the cancel signal and the current check of each
// gathering send under way (a parcel over an edge, a live parcel, a fixed
// group's fallback). A send registers itself for as long as it runs;
// retiring the obsolete sends fires the signal of every send whose check has
// turned false since, so the router or channel abandons it instead of
// delivering a parcel its edge no longer stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "ulvox_async/shared_result.h"

namespace ulvox::transport {

class GatheringParcelsInFlight {
public:
    // Removes its send from the registry when it goes.
    class Registration {
    public:
        Registration(GatheringParcelsInFlight& owner, std::uint64_t id, SharedResult<void> cancelled);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        // The one-shot signal the send is cancelled by.
        const SharedResult<void>& cancelled() const { return m_cancelled; }

    private:
        GatheringParcelsInFlight* m_owner;
        std::weak_ptr<bool> m_ownerAlive;
        std::uint64_t m_id;
        SharedResult<void> m_cancelled;
    };

    ~GatheringParcelsInFlight();

    [[nodiscard]] std::unique_ptr<Registration> add(std::function<bool()> current);
    // Fires the signal of every registered send whose check is false now;
    // over a snapshot, since a check may end other sends.
    void retireObsolete();
    // Fires every signal (the transport goes).
    void cancelAll();
    std::size_t size() const { return m_sends.size(); }

private:
    struct Send {
        SharedResult<void> cancelled;
        std::function<bool()> current;
    };

    std::uint64_t m_next = 0;
    std::map<std::uint64_t, Send> m_sends;
    // Registrations outlive their registry when a send ends after it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    friend class Registration;
};

}  // namespace ulvox::transport
