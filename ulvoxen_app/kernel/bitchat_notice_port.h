// BitchatNoticePort: what the notification side reads of the Bitchat
// runtime's private message notices, and nothing more. The Bitchat private
// side implements it; the notification controller, which sits above and
// must not see the private side's types, reads the notices through it.
//
// A BitchatNotice is one new unread private text, image or voice note, or
// the first text of a request. It is current while the private side's gate
// for it holds; the first false answer, or `retire`, ends it for good.
// All calls run on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

enum class BitchatNoticeKind : std::uint8_t { text, image, voice };

struct BitchatNoticeContent {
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
    // The first message of a conversation whose consent is undecided.
    bool request = false;
    BitchatNoticeKind kind = BitchatNoticeKind::text;
};

class BitchatNotice {
public:
    virtual ~BitchatNotice() = default;

    virtual const BitchatNoticeContent& content() const = 0;
    // Latches false.
    virtual bool current() = 0;
    virtual void retire() = 0;
    // The object behind the notice, compared by identity: the same notice
    // read twice through the port answers the same object.
    virtual const void* identity() const = 0;
    // The runtime that made it, held weakly and compared by identity.
    virtual std::weak_ptr<const void> runtime() const = 0;
};

class BitchatNoticePort {
public:
    virtual ~BitchatNoticePort() = default;

    // The runtime this port reads; the notices it made carry the same one.
    // None once it is gone.
    virtual std::shared_ptr<const void> runtime() const = 0;
    // The latest current notice of every private peer, in the order the
    // peers first raised one.
    virtual std::vector<std::shared_ptr<BitchatNotice>> privateNotices() const = 0;
    // Retires the notices of that conversation under every persona, then
    // asks the notification side once to look again.
    virtual void withdrawPrivateNotices(const std::string& noise) const = 0;
    // The history sequence of that received private message; none when it
    // is gone or belongs to another persona than the active one. The read
    // holds only while `read` does and the private side stays bound:
    // refused with the Bitchat history's retired error, naming "owner" once
    // the private side is gone and "purpose" once `read` lapses.
    virtual QCoro::Task<std::optional<std::int64_t>> storedSequence(std::string persona, std::string noise,
                                                                    std::string messageId,
                                                                    std::function<bool()> read) const = 0;
};

}  // namespace ulvox
