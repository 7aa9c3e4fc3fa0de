// BitchatPrivateNotice: a new private Bitchat text, image or voice note, or
// the first text of a request, that is still unread, as the notification
// side shows it. BitchatPrivateNotices keeps the latest notice of each
// private peer of a runtime, lists the current ones for a notification
// controller that attaches late, and withdraws those of one conversation
// when the user decides on its request or moderates the peer.
//
// A notice is current while its gate holds (the received part, the
// receive's input, the moderation's notification token and the consent it
// was made under); the first false answer or error retires it for good.
// All calls run on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"

namespace ulvox::bitchat {

class BitchatPrivateNotice {
public:
    struct Content {
        // The runtime that made it, compared by identity. Held weakly: the
        // runtime keeps its notices, so a strong hold here would keep the
        // runtime (and every peer and conversation it still lists) alive.
        std::weak_ptr<const void> runtime;
        std::string account;
        std::string bitchatOwner;
        // The receiving persona's peer id, 16 lower-case hexadecimal digits.
        std::string persona;
        // The remote Noise fingerprint, 64 lower-case hexadecimal digits.
        std::string noise;
        std::string messageId;
        // Empty for a request, an image or a voice note.
        std::string body;
        // Empty for a request or when unknown.
        std::string nickname;
        std::int64_t sequence = 0;
        bool request = false;
        BitchatStoredKind kind = BitchatStoredKind::text;
    };

    BitchatPrivateNotice(Content content, std::function<bool()> live)
        : m_content(std::move(content)), m_live(std::move(live)) {}

    const Content& content() const { return m_content; }
    // Latches false.
    bool current();
    void retire() { m_retired = true; }
    bool retired() const { return m_retired; }

private:
    Content m_content;
    std::function<bool()> m_live;
    bool m_retired = false;
    bool m_checking = false;
};

class BitchatPrivateNotices {
public:
    // `refresh` asks the notification side to look at its Bitchat
    // notification again.
    explicit BitchatPrivateNotices(std::function<void()> refresh = {}) : m_refresh(std::move(refresh)) {}

    // The peer's new latest notice; its previous one is retired.
    void raise(const std::shared_ptr<const void>& peer, std::shared_ptr<BitchatPrivateNotice> notice);
    // The peer is gone: its notice is no longer listed.
    void forget(const std::shared_ptr<const void>& peer);
    // The latest notice of every peer that is current, in the order the
    // peers first raised one.
    std::vector<std::shared_ptr<BitchatPrivateNotice>> current();
    // Retires the notices of that conversation under every persona, then
    // asks for one refresh.
    void withdraw(const std::string& noise);

private:
    std::vector<std::pair<std::shared_ptr<const void>, std::shared_ptr<BitchatPrivateNotice>>> m_latest;
    std::function<void()> m_refresh;
};

}  // namespace ulvox::bitchat
