// BitchatPublicCache: a short memory of one owner's Bitchat broadcast
// traffic. It remembers which public packets were seen (by their content
// identity, the SHA-256 of the signature preimage) so that a packet reaching
// the device over several links or relays is handled once; the keys each
// sender announced, so that later packets of that sender verify without a new
// announcement; and the public packets the device sent itself, so that their
// echoes are dropped.
//
// Everything expires 300 seconds after it was stored, and at most 1000
// packets are held: one more trims the oldest down to 750. A clock that
// throws or goes back, an owner that stops being current, or an operation
// entered from inside another retires the cache for good; a retired cache
// answers every call with its fallback (false, no keys, no authors). All
// calls are synchronous and run on the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"

namespace ulvox::bitchat {

class BitchatPublicCache : public std::enable_shared_from_this<BitchatPublicCache> {
public:
    static constexpr std::chrono::seconds kLifetime{300};
    static constexpr std::size_t kMaximumEntries = 1000;
    static constexpr std::size_t kTrimmedEntries = 750;

    // `clock` and `isCurrent` (the owner's currency) may throw.
    static std::shared_ptr<BitchatPublicCache> create(ProtocolClockFunction clock, std::function<bool()> isCurrent);
    BitchatPublicCache(const BitchatPublicCache&) = delete;
    BitchatPublicCache& operator=(const BitchatPublicCache&) = delete;

    // 64 lower-case hexadecimal digits of SHA-256 over the frame's
    // signature preimage.
    static std::string identity(const BitchatPublicEvent& event);
    static std::string identity(const BitchatFrame& frame);

    bool seen(const BitchatPublicEvent& event);
    // True when stored; an announcement replaces its sender's keys, a leave
    // forgets them.
    bool remember(const BitchatPublicEvent& event);
    // A public message or file the device broadcast, so its echo is known.
    bool rememberSent(const BitchatPreparedPublic& prepared);
    // The keys the sender announced, current while that announcement is the
    // sender's latest and unexpired; without keys, current until any
    // announcement is added or removed. FormatError "Invalid original
    // Bitchat public peer ID" unless the id holds 8 bytes.
    std::shared_ptr<BitchatPublicKeyRead> lookup(ByteView peerId);
    // The senders with held announcements, oldest announcer first.
    std::vector<std::string> retainedHintAuthors();
    // Expires old entries now; false when retired.
    bool maintain();
    void retire();
    bool retired() const { return m_retired; }
    std::size_t size() const { return m_seen.size(); }

private:
    struct Entry {
        std::string identity;
        std::string sender;
        ProtocolTime time;
        std::optional<Bytes> noiseKey;
        std::optional<Bytes> signingKey;
        bool removed = false;
    };
    using EntryPointer = std::shared_ptr<Entry>;
    using Token = std::shared_ptr<const int>;

    BitchatPublicCache(ProtocolClockFunction clock, std::function<bool()> isCurrent);

    template <typename T, typename Action>
    T run(T fallback, Action action);
    bool owner();
    std::optional<ProtocolTime> observe();
    void expire(ProtocolTime now);
    void remove(const EntryPointer& entry);
    void store(const EntryPointer& entry);
    void trim();
    void replaceToken() { m_token = std::make_shared<const int>(0); }
    bool entryHolds(const EntryPointer& entry, ProtocolTime now);
    bool entryCheck(const std::weak_ptr<Entry>& entry);
    bool absenceCheck(const Token& token);

    ProtocolClockFunction m_clock;
    std::function<bool()> m_isCurrent;
    // Insertion order is time order: expiry and trimming take the front.
    std::list<EntryPointer> m_seenOrder;
    std::unordered_map<std::string, std::list<EntryPointer>::iterator> m_seen;
    // A replaced announcement keeps its sender's place.
    std::list<std::string> m_announcedOrder;
    struct Announced {
        EntryPointer entry;
        std::list<std::string>::iterator place;
    };
    std::unordered_map<std::string, Announced> m_announced;
    Token m_token = std::make_shared<const int>(0);
    std::optional<ProtocolTime> m_lastObserved;
    std::optional<ProtocolTime> m_operationTime;
    bool m_retired = false;
    bool m_busy = false;
    bool m_checkingOwner = false;
};

}  // namespace ulvox::bitchat
