// BitchatNotifications: the one notification of the newest unread private
// Bitchat message. It follows the newest notice (the highest sequence
// wins), withdraws the notification when its notice is read, hidden, shown
// on screen or replaced, and opens the private conversation when the
// notification is tapped and the tapped message is still the one in the
// history.
//
// It has an identifier of its own: sharing one with the arrival reminder
// let each replace the other, and withdrawing one removed the other.
//
// It reads the graph's services as they stand at each use: the registered
// Bitchat runtime's notice port, the AppUi's Bitchat view, the community
// policy's hidden Bitchat content and the Bitchat mode. A service that is
// not registered hides nothing, shows nothing on screen and lets nothing
// open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/bitchat_notice_port.h"

namespace ulvox {

class AppServices;
class NotificationController;

// Held while something is followed; dropping it stops following.
using BitchatListening = std::shared_ptr<void>;

// A private Bitchat message waiting to be read, as the Bitchat runtime
// reports it through its notice port.
using BitchatPrivateNotice = std::shared_ptr<BitchatNotice>;

class BitchatNotifications {
public:
    // `services` outlives the notifications.
    BitchatNotifications(NotificationController& controller, AppServices& services);

    // Follows the registered runtime, if any.
    void attachExisting();
    // Follows the runtime's notices, the screen and the community policy;
    // the runtime's newest current notice becomes the candidate.
    void attach(std::shared_ptr<BitchatNoticePort> runtime);
    // A new notice of the registered runtime: it becomes the candidate
    // unless a newer one of that runtime is.
    void receive(BitchatPrivateNotice notice);
    // The runtime's new notice named by its conversation and message, as
    // the service graph hands it on.
    void receive(const std::string& bitchatOwner, const std::string& persona, const std::string& noise,
                 const std::string& messageId);
    // Brings the notification in step with the candidate; the runtime's
    // notices changed (read, withdrawn or replaced).
    SharedResult<void> refresh();
    // A tapped Bitchat payload; the controller's pending navigation.
    SharedResult<void> open(ValueMap payload);
    QCoro::Task<void> close();

    const std::optional<BitchatPrivateNotice>& shown() const { return m_shown; }
    bool listening() const { return m_listening; }

private:
    std::shared_ptr<BitchatNoticePort> registered() const;
    bool hidden(const BitchatNoticeContent& content) const;
    bool visible(const std::string& owner, const std::string& persona, const std::string& noise) const;
    // The account and owner of the Bitchat mode now; none when it cannot
    // read.
    std::optional<std::pair<std::string, std::string>> mode() const;
    bool allowed(const BitchatPrivateNotice& notice) const;
    QCoro::Task<void> refreshLoop();
    QCoro::Task<void> cancelShown();
    QCoro::Task<void> openPayload(ValueMap payload);

    NotificationController& m_controller;
    AppServices& m_services;
    std::shared_ptr<BitchatNoticePort> m_runtime;
    BitchatListening m_viewListening;
    BitchatListening m_policyWatch;
    bool m_listening = false;
    std::optional<BitchatPrivateNotice> m_candidate;
    std::optional<BitchatPrivateNotice> m_shown;
    // The last candidate offered while the service was unavailable.
    std::optional<BitchatPrivateNotice> m_unserved;
    bool m_dirty = false;
    bool m_closed = false;
    SingleFlight<void> m_refresh;
    SingleFlight<void> m_open;
};

}  // namespace ulvox
