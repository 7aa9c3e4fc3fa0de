// BitchatNotifications: the one notification of the newest unread private
// Bitchat message. It follows the newest notice (the highest sequence
// wins), withdraws the notification when its notice is read, hidden, shown
// on screen or replaced, and opens the private conversation when the
// notification is tapped and the tapped message is still the one in the
// history.
//
// It has an identifier of its own: sharing one with the arrival reminder
// let each replace the other, and withdrawing one removed the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class BitchatNoticeSource;
class NotificationController;

// Held while something is followed; dropping it stops following.
using BitchatListening = std::shared_ptr<void>;

// A private Bitchat message waiting to be read, as the Bitchat runtime
// reports it.
struct BitchatPrivateNotice {
    enum class Kind : std::uint8_t { text, image, voice };

    // The runtime that reported it.
    BitchatNoticeSource* runtime = nullptr;

    std::string account;
    std::string bitchatOwner;
    std::string persona;
    std::string noise;
    std::string messageId;
    std::string text;
    std::string nickname;
    std::int64_t sequence = 0;
    // The conversation's consent is still undecided.
    bool request = false;
    Kind kind = Kind::text;
    // Shared with the runtime: false once the message was read or dropped.
    std::shared_ptr<bool> live = std::make_shared<bool>(true);

    bool current() const { return live && *live; }
    void retire() const {
        if (live) *live = false;
    }
};

// The Bitchat discovery runtime, as the notifications follow it.
// FIXME: stand-in until the Bitchat discovery runtime reports its private
// notices and their changes itself.
class BitchatNoticeSource {
public:
    virtual ~BitchatNoticeSource() = default;
    // The private notices it holds now.
    virtual std::vector<BitchatPrivateNotice> privateNotices() const = 0;
    // `changed` runs after every change of its notices while the answer is
    // held.
    virtual BitchatListening listen(std::function<void()> changed) = 0;
};

// What the notifications ask of the Bitchat side.
// FIXME: stand-in until the Bitchat discovery runtime and its history
// store provide these themselves.
struct BitchatNotificationPorts {
    // The registered Bitchat discovery runtime; none without one.
    std::function<BitchatNoticeSource*()> runtime;
    // Follows which Bitchat conversation the screen shows.
    std::function<BitchatListening(std::function<void()> changed)> watchView;
    // Follows the community policy's hidden Bitchat content.
    std::function<BitchatListening(std::function<void()> changed)> watchHidden;
    // The community policy hides the notice's content.
    std::function<bool(const BitchatPrivateNotice&)> hidden;
    // That conversation is on screen.
    std::function<bool(const std::string& owner, const std::string& persona, const std::string& noise)> visible;
    // The account and owner of the Bitchat mode now; none when it cannot
    // read.
    std::function<std::optional<std::pair<std::string, std::string>>()> mode;
    // The stored sequence of that private message; none when it is gone.
    std::function<QCoro::Task<std::optional<std::int64_t>>(std::string persona, std::string noise,
                                                           std::string messageId)>
        storedSequence;
};

class BitchatNotifications {
public:
    BitchatNotifications(NotificationController& controller, BitchatNotificationPorts ports);

    // Follows the registered runtime, if any.
    void attachExisting();
    // Follows the runtime's notices, the screen and the community policy;
    // the runtime's newest current notice becomes the candidate.
    void attach(BitchatNoticeSource& runtime);
    // A new notice of the registered runtime: it becomes the candidate
    // unless a newer one of that runtime is.
    void receive(BitchatPrivateNotice notice);
    // Brings the notification in step with the candidate.
    SharedResult<void> refresh();
    // A tapped Bitchat payload; the controller's pending navigation.
    SharedResult<void> open(ValueMap payload);
    QCoro::Task<void> close();

    const std::optional<BitchatPrivateNotice>& shown() const { return m_shown; }
    bool listening() const { return m_listening; }

private:
    bool allowed(const BitchatPrivateNotice& notice) const;
    QCoro::Task<void> refreshLoop();
    QCoro::Task<void> cancelShown();
    QCoro::Task<void> openPayload(ValueMap payload);

    NotificationController& m_controller;
    BitchatNotificationPorts m_ports;
    BitchatNoticeSource* m_runtime = nullptr;
    BitchatListening m_runtimeListening;
    BitchatListening m_viewListening;
    BitchatListening m_policyWatch;
    bool m_listening = false;
    std::optional<BitchatPrivateNotice> m_candidate;
    std::optional<BitchatPrivateNotice> m_shown;
    bool m_dirty = false;
    bool m_closed = false;
    SingleFlight<void> m_refresh;
    SingleFlight<void> m_open;
};

}  // namespace ulvox
