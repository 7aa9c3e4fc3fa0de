// BitchatPublicChannel: the broadcast side of one Bitchat persona. It
// prepares the signed packets the device broadcasts under that persona
// (announcements, public text parts, SOS copies, public files) and checks
// received broadcast packets (announcements, messages, leaves, public files)
// against the sender's keys, turning each acceptable packet into one
// BitchatPublicEvent. It never writes to a link: callers send prepared
// frames themselves.
//
// Every prepared frame and every event carries the scope of the operation
// that made it; a scope keeps following the channel, the caller's check and
// the keys read for it, so a caller re-checks it before it stores or sends.
//
// At most one preparation and one receive run at a time, side by side; a
// second of the same direction fails at once, except an SOS copy, which
// waits its turn. Currency checks latch: the first false answer retires.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {

class BitchatPersona;
struct BitchatPersonaSnapshot;
class BitchatPublicChannel;

// The announced keys of one remote sender, alive while their source says so.
class BitchatPublicKeys {
public:
    // FormatError "Invalid Bitchat public key" unless both keys hold 32 bytes.
    BitchatPublicKeys(std::function<bool()> isCurrent, ByteView noiseKey, ByteView signingKey);
    BitchatPublicKeys(const BitchatPublicKeys&) = delete;
    BitchatPublicKeys& operator=(const BitchatPublicKeys&) = delete;

    bool current();
    bool retired() const { return m_retired; }
    // Whether the first 8 bytes of SHA-256 over the Noise key are the id;
    // constant time over all bytes.
    bool matchesPeer(ByteView peerId) const;
    const Bytes& noiseKey() const { return m_noiseKey; }
    const Bytes& signingKey() const { return m_signingKey; }

private:
    Bytes m_noiseKey;
    Bytes m_signingKey;
    std::function<bool()> m_isCurrent;
    bool m_retired = false;
    bool m_checking = false;
};

// One answer of a key lookup: the keys found, or none, for as long as the
// answer holds.
class BitchatPublicKeyRead {
public:
    BitchatPublicKeyRead(std::shared_ptr<BitchatPublicKeys> keys, std::function<bool()> isCurrent)
        : m_keys(std::move(keys)), m_isCurrent(std::move(isCurrent)) {}
    BitchatPublicKeyRead(const BitchatPublicKeyRead&) = delete;
    BitchatPublicKeyRead& operator=(const BitchatPublicKeyRead&) = delete;

    const std::shared_ptr<BitchatPublicKeys>& keys() const { return m_keys; }
    bool current();
    bool retired() const { return m_retired; }
    void retire() { m_retired = true; }

private:
    std::shared_ptr<BitchatPublicKeys> m_keys;
    std::function<bool()> m_isCurrent;
    bool m_retired = false;
    bool m_checking = false;
};

// The purpose of one channel operation; outlives the operation inside the
// frames and events it made.
class BitchatPublicScope {
public:
    BitchatPublicScope(std::weak_ptr<BitchatPublicChannel> channel, std::function<bool()> isCurrent, bool outgoing)
        : m_channel(std::move(channel)), m_isCurrent(std::move(isCurrent)), m_outgoing(outgoing) {}
    BitchatPublicScope(const BitchatPublicScope&) = delete;
    BitchatPublicScope& operator=(const BitchatPublicScope&) = delete;

    bool current();
    // StateError "Retired original Bitchat public purpose" unless current.
    void check();
    bool outgoing() const { return m_outgoing; }

private:
    friend class BitchatPublicChannel;

    bool evaluate();

    std::weak_ptr<BitchatPublicChannel> m_channel;
    std::function<bool()> m_isCurrent;
    bool m_outgoing;
    std::shared_ptr<BitchatPublicKeyRead> m_keyRead;
    std::function<bool()> m_purposeCheck;
    bool m_retired = false;
    bool m_checking = false;
};

// A public file whose bytes the compression policy counts as compressible
// (silence, a steady tone): the protocol signs no such payload and lets no
// public file go unsigned, so it cannot be published at all. Raised where
// that is decided, before the persona is asked to sign.
class BitchatFileNotSignable : public StateError {
public:
    BitchatFileNotSignable() : StateError(kMessage) {}
    static constexpr const char* kMessage = "Bitchat frame is not signable";
};

struct BitchatPreparedPublic {
    std::shared_ptr<BitchatPublicScope> scope;
    BitchatFrame frame;
};

enum class BitchatPublicKind { announce, message, leave, file };

// "BitchatPublicKind." and the member name.
const char* bitchatPublicKindText(BitchatPublicKind kind);

struct BitchatPublicEvent {
    std::shared_ptr<BitchatPublicScope> scope;
    BitchatFrame frame;
    BitchatPublicKind kind;
    std::optional<BitchatAnnouncement> announcement;
    std::optional<std::string> text;
    std::optional<BitchatFilePacket> file;

    bool current() const { return scope && scope->current(); }
};

class BitchatPublicChannel : public std::enable_shared_from_this<BitchatPublicChannel> {
public:
    using KeyLookup = std::function<QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>>(Bytes senderId)>;
    using Check = std::function<bool()>;

    static constexpr int kDefaultHops = 7;
    static constexpr std::int64_t kTimestampTolerance = 120'000;

    // `isCurrent` is the owner's currency; `maySend` whether it may broadcast
    // now (a receive-only owner passes one that answers false). `persona`
    // must be the persona `snapshot` came from.
    static std::shared_ptr<BitchatPublicChannel> create(Check isCurrent, Check maySend, KeyLookup lookupKeys,
                                                        std::shared_ptr<const BitchatPersonaSnapshot> snapshot,
                                                        std::shared_ptr<BitchatPersona> persona,
                                                        BitchatRejectionHook onRejected = {});
    BitchatPublicChannel(const BitchatPublicChannel&) = delete;
    BitchatPublicChannel& operator=(const BitchatPublicChannel&) = delete;

    bool current();
    bool closed() const { return m_closed; }
    const std::shared_ptr<const BitchatPersonaSnapshot>& snapshot() const { return m_snapshot; }
    const std::shared_ptr<BitchatPersona>& persona() const { return m_persona; }
    // Single-flight: new operations fail at once, running ones are awaited.
    SharedResult<void> close();

    // An announce packet (type 1, 7 hops). FormatError "Bitchat nickname
    // exceeds its byte bound" above 25 UTF-16 code units.
    QCoro::Task<BitchatPreparedPublic> prepareAnnouncement(std::string nickname, Check isCurrent,
                                                           std::optional<Bytes> recognitionTag,
                                                           std::int64_t timestampMilliseconds);
    // One public text part (type 2). FormatError "Bitchat public part exceeds
    // its byte bound" above 99 UTF-16 code units, "Invalid exact Bitchat
    // public text" above 99 UTF-8 bytes or for text that is not UTF-8;
    // "Invalid original Bitchat hop budget" outside 0..7 hops.
    QCoro::Task<BitchatPreparedPublic> prepareMessage(std::string text, std::int64_t timestampMilliseconds,
                                                      int hops = kDefaultHops, Check originalPurpose = {});
    // The same, queued behind a running preparation instead of failing;
    // StateError "Original SOS retired" when the check fails while waiting.
    QCoro::Task<BitchatPreparedPublic> prepareSosMessage(std::string text, Check isCurrent, int hops,
                                                         std::int64_t timestampMilliseconds);
    // A public file transfer (type 34, version 2, 7 hops).
    // BitchatFileNotSignable when its payload would compress.
    QCoro::Task<BitchatPreparedPublic> prepareFile(BitchatFilePacket file, Check isCurrent,
                                                   std::int64_t timestampMilliseconds);
    // The event of an acceptable received broadcast, or none. A bad frame
    // never raises; its rejection is reported only for file transfers of
    // other senders. `nowMilliseconds` below 0 is refused as a timestamp
    // rejection. Raises only for scope checks, a closed or busy channel and
    // failures of the key lookup.
    QCoro::Task<std::optional<BitchatPublicEvent>> receive(BitchatFrame frame, std::int64_t nowMilliseconds,
                                                           Check isCurrent, Check originalFile = {});

private:
    friend class BitchatPublicScope;

    template <typename T>
    using Action = std::function<QCoro::Task<T>(std::shared_ptr<BitchatPublicScope>)>;
    using PayloadBuilder = std::function<Bytes()>;

    BitchatPublicChannel(Check isCurrent, Check maySend, KeyLookup lookupKeys,
                         std::shared_ptr<const BitchatPersonaSnapshot> snapshot,
                         std::shared_ptr<BitchatPersona> persona, BitchatRejectionHook onRejected);

    template <typename T>
    QCoro::Task<T> operation(Action<T> action, Check isCurrent, bool outgoing);
    QCoro::Task<BitchatPreparedPublic> prepare(int type, std::int64_t timestampMilliseconds, PayloadBuilder payload,
                                               Check isCurrent, int hops);
    QCoro::Task<BitchatPreparedPublic> signPrepared(std::shared_ptr<BitchatPublicScope> scope, BitchatFrame frame);
    QCoro::Task<std::optional<BitchatPublicEvent>> receiveIn(std::shared_ptr<BitchatPublicScope> scope,
                                                             BitchatFrame frame, std::int64_t nowMilliseconds,
                                                             Check originalFile);
    bool maySend();
    static QCoro::Task<void> runClose(std::shared_ptr<BitchatPublicChannel> self, SharedResult<void> result);

    Check m_isCurrent;
    Check m_maySend;
    KeyLookup m_lookupKeys;
    std::shared_ptr<const BitchatPersonaSnapshot> m_snapshot;
    std::shared_ptr<BitchatPersona> m_persona;
    BitchatRejectionHook m_onRejected;
    bool m_closed = false;
    bool m_checking = false;
    std::map<std::uint64_t, SharedResult<void>> m_inFlight;
    std::uint64_t m_nextOperation = 0;
    bool m_incoming = false;
    std::optional<SharedResult<void>> m_outgoing;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox::bitchat
