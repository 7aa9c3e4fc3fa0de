// PrivateInternetInbox: the gift wraps listening relay connections hand in.
// It opens each with the route's receive key (lent for that moment only),
// drops what does not open, what outlives its route and what it has seen,
// and hands every parcel to the transport once. Work beyond 200 pending
// wraps is dropped, not queued; the memory of seen ids is 200 long.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/private_internet/nostr_event.h"

namespace ulvox::private_internet {

class NostrGiftWrap;

inline constexpr std::size_t kInboxBound = 200;

struct PrivateInternetReceiveReservation {
    std::string receiveKey;
    std::int64_t expiry = 0;
    std::function<QCoro::Task<std::optional<SecretBytes>>()> key;
    Bytes senderKey;
};
using ReservationRef = std::shared_ptr<const PrivateInternetReceiveReservation>;

struct ReceivedParcel {
    std::string eventId;
    std::int64_t expiration = 0;
    Bytes packet;
    ReservationRef reservation;
};

class PrivateInternetInbox {
public:
    struct Hooks {
        std::function<std::int64_t()> now;
        std::function<ReservationRef(const std::string& receiveKey)> reservation;
        // Finished before (the event store's answer).
        std::function<QCoro::Task<bool>(std::string eventId, std::int64_t expiration)> admitted;
        std::function<QCoro::Task<bool>(ReceivedParcel parcel, std::function<bool()> current)> deliver;
    };

    PrivateInternetInbox(std::shared_ptr<const NostrGiftWrap> wrap, Hooks hooks);

    QCoro::Task<void> receive(NostrEvent wrap);
    QCoro::Task<void> close();

    std::size_t pending() const { return m_pending.size(); }
    std::size_t remembered() const { return m_remembered.size(); }

private:
    QCoro::Task<void> handle(NostrEvent wrap);
    void remember(const std::string& id, std::int64_t expiration);

    std::shared_ptr<const NostrGiftWrap> m_wrap;
    Hooks m_hooks;
    std::map<std::uint64_t, SharedResult<void>> m_pending;
    std::uint64_t m_next = 0;
    std::set<std::string> m_processing;
    std::deque<std::pair<std::string, std::int64_t>> m_remembered;
    bool m_closing = false;
    std::optional<SharedResult<void>> m_closed;
};

}  // namespace ulvox::private_internet
