/*
 * Turns gift wraps into parcels for the transport. receive() registers a wrap in m_pending, and
 * handle() looks up the reservation, borrows its key, opens the wrap and asks the admitted hook
 * before it delivers. Conditions are checked again after waits, because the route or the inbox may
 * go meanwhile. close() sets m_closing first, then waits until m_pending is empty.
 */
#include "ulvoxen_app/private_internet/private_internet_inbox.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"

namespace ulvox::private_internet {

PrivateInternetInbox::PrivateInternetInbox(std::shared_ptr<const NostrGiftWrap> wrap, Hooks hooks)
    : m_wrap(std::move(wrap)), m_hooks(std::move(hooks)) {}

QCoro::Task<void> PrivateInternetInbox::receive(NostrEvent wrap) {
    if (m_closing || m_pending.size() >= kInboxBound) co_return;
    const std::uint64_t id = m_next++;
    SharedResult<void> done;
    // Registered before handling starts, so close() can wait for this wrap.
    m_pending.emplace(id, done);
    std::exception_ptr failure;
    try {
        auto handling = handle(std::move(wrap));
        co_await handling;
    } catch (...) {
        failure = std::current_exception();
    }
    // Erased before it completes: close() takes the first pending entry again after a wait and
    // would otherwise meet this one once more.
    m_pending.erase(id);
    done.complete();
    if (failure) std::rethrow_exception(failure);
}

void PrivateInternetInbox::remember(const std::string& id, std::int64_t expiration) {
    if (m_remembered.size() >= kInboxBound) m_remembered.pop_front();
    m_remembered.emplace_back(id, expiration);
}

QCoro::Task<void> PrivateInternetInbox::handle(NostrEvent wrap) {
    if (m_closing) co_return;
    const std::optional<NostrWrapAddress> address = NostrGiftWrap::address(wrap);
    if (!address) co_return;
    const ReservationRef reservation = m_hooks.reservation(address->recipient);
    // A wrap that claims to last longer than its reservation is dropped before a key is borrowed.
    if (!reservation || reservation->receiveKey != address->recipient || address->expiration > reservation->expiry) {
        co_return;
    }
    const std::int64_t expiration = address->expiration;
    const std::string recipient = address->recipient;
    // Compares the reservation by pointer, so one replaced under the same receive key counts as
    // gone.
    const auto current = [this, expiration, recipient, reservation] {
        return !m_closing && m_hooks.now() < expiration && m_hooks.reservation(recipient) == reservation;
    };
    if (!current()) co_return;
    auto borrowing = reservation->key();
    std::optional<SecretBytes> secret = co_await borrowing;
    if (!secret) co_return;
    if (!current()) {
        secret->wipe();
        co_return;
    }
    NostrOpenedParcel opened;
    std::exception_ptr failure;
    bool refused = false;
    try {
        opened = m_wrap->open(wrap, reservation->senderKey, m_hooks.now(), secret->view());
    } catch (const FormatError&) {
        refused = true;
    } catch (...) {
        // Kept rather than thrown here, so the secret is wiped before the error leaves.
        failure = std::current_exception();
    }
    secret->wipe();
    if (failure) std::rethrow_exception(failure);
    if (refused || !current()) co_return;
    const std::int64_t now = m_hooks.now();
    // With now at 1000, an entry expiring at 1000 goes and one at 1001 stays; current() refuses a
    // copy of the former by time anyway.
    std::erase_if(m_remembered, [now](const auto& entry) { return entry.second <= now; });
    const std::string id = wrap.id();
    const bool seen = std::any_of(m_remembered.begin(), m_remembered.end(),
                                  [&id](const auto& entry) { return entry.first == id; });
    // m_processing covers a second copy that arrives while the first still waits on a hook, before
    // its id is remembered.
    if (seen || m_processing.contains(id)) co_return;
    m_processing.insert(id);
    try {
        ReceivedParcel parcel{id, expiration, std::move(opened.packet), reservation};
        auto asking = m_hooks.admitted(id, expiration);
        const bool finishedBefore = co_await asking;
        if (finishedBefore) {
            if (current()) remember(id, expiration);
        } else if (current()) {
            auto delivering = m_hooks.deliver(std::move(parcel), current);
            const bool delivered = co_await delivering;
            // An undelivered parcel is not remembered, so a later copy gets another try.
            if (delivered && current()) remember(id, expiration);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    m_processing.erase(id);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PrivateInternetInbox::close() {
    if (m_closed) {
        const SharedResult<void> first = *m_closed;
        co_await first;
        co_return;
    }
    m_closing = true;
    SharedResult<void> closed;
    m_closed = closed;
    while (!m_pending.empty()) {
        const SharedResult<void> next = m_pending.begin()->second;
        co_await next;
    }
    m_remembered.clear();
    closed.complete();
}

}  // namespace ulvox::private_internet
