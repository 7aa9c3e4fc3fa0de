/*
 * Signs outgoing broadcast packets and screens incoming ones, each inside one run of `operation`,
 * which claims a direction, builds a scope and frees the direction when the work ends. The prepare
 * methods hand `operation` an action that builds a frame and passes it to `signPrepared`;
 * `receive` hands it `receiveIn`. A scope answers by asking the channel, the caller's check and
 * the key read again, so it is checked again after awaited work, when those answers may have
 * changed. `m_inFlight` holds one shared result per running operation, and `close` waits until
 * that map is empty.
 */
#include "ulvox_transport/bitchat/bitchat_public_channel.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_log.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"

namespace ulvox::bitchat {
namespace {

// Thrown both for a closed channel and for a direction already in use, so the text alone does not
// tell a caller which it was.
constexpr const char* kUnavailable = "Bitchat public operation unavailable";
constexpr const char* kRetiredPurpose = "Retired original Bitchat public purpose";
constexpr std::size_t kMaxNicknameUnits = 25;
constexpr std::size_t kMaxPartUnits = 99;
constexpr std::size_t kMaxPartBytes = 99;
// Counted in bytes and far above the 99 allowed when sending: incoming text may be longer than
// anything this channel prepares.
constexpr std::size_t kMaxReceivedText = 65535;
constexpr int kMaxHops = 7;

// Takes the place of an empty caller check, so a scope can call its `m_isCurrent` untested;
// calling an empty `std::function` would throw and retire the scope.
bool alwaysTrue() { return true; }

}  // namespace

const char* bitchatPublicKindText(BitchatPublicKind kind) {
    switch (kind) {
    case BitchatPublicKind::announce:
        return "BitchatPublicKind.announce";
    case BitchatPublicKind::message:
        return "BitchatPublicKind.message";
    case BitchatPublicKind::leave:
        return "BitchatPublicKind.leave";
    case BitchatPublicKind::file:
        return "BitchatPublicKind.file";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "BitchatPublicKind.unknown";
}

// Both sizes are tested before anything is copied. The object keeps its own bytes, so the caller's
// buffers need not outlive the constructor.
BitchatPublicKeys::BitchatPublicKeys(std::function<bool()> isCurrent, ByteView noiseKey, ByteView signingKey)
    : m_isCurrent(std::move(isCurrent)) {
    if (noiseKey.size() != kBitchatKeySize || signingKey.size() != kBitchatKeySize) {
        throw FormatError("Invalid Bitchat public key");
    }
    m_noiseKey.assign(noiseKey.begin(), noiseKey.end());
    m_signingKey.assign(signingKey.begin(), signingKey.end());
}

bool BitchatPublicKeys::current() {
    if (m_retired) return false;
    // A nested call, made by the callback itself, retires the keys. The outer call then returns
    // false too, even if its callback answers true, because the result is read from `m_retired`
    // and not from `ok`.
    if (m_checking) {
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool ok = false;
    try {
        // An empty callback counts as a false answer, and so does one that throws.
        ok = m_isCurrent && m_isCurrent();
    } catch (...) {
        ok = false;
    }
    m_checking = false;
    if (!ok) m_retired = true;
    return !m_retired;
}

bool BitchatPublicKeys::matchesPeer(ByteView peerId) const {
    const Bytes digest = crypto::sha256(m_noiseKey);
    return sameBytes(ByteView(digest).first(kBitchatPeerIdSize), peerId);
}

bool BitchatPublicKeyRead::current() {
    if (m_retired) return false;
    if (m_checking) {
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool ok = false;
    try {
        // A read without keys can still be current: "no keys known" is a valid answer and is what
        // lets a first announcement through. When there are keys, their retirement retires the
        // read as well.
        ok = m_isCurrent && m_isCurrent() && (!m_keys || (m_keys->current() && !m_keys->retired()));
    } catch (...) {
        ok = false;
    }
    m_checking = false;
    if (!ok) m_retired = true;
    return !m_retired;
}

bool BitchatPublicScope::current() {
    // Asking again from inside one of the scope's own callbacks retires it for good, since the
    // outer evaluation cannot clear `m_retired`.
    if (m_retired || m_checking) {
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool ok = false;
    try {
        ok = evaluate();
    } catch (...) {
        ok = false;
    }
    m_checking = false;
    if (!ok) m_retired = true;
    return !m_retired;
}

bool BitchatPublicScope::evaluate() {
    // The scope holds the channel weakly, so a stored event or prepared frame does not keep it
    // alive through this pointer. The local owner keeps it alive while the callbacks below run,
    // and a channel that is gone means false.
    const std::shared_ptr<BitchatPublicChannel> channel = m_channel.lock();
    if (!channel) return false;
    // The second pass catches a callback that changed another's answer.
    const auto pass = [this, &channel] {
        // `maySend` is asked only for outgoing scopes, so a receive-only channel can still
        // receive. `m_purposeCheck` is set only while a file is being received.
        return channel->current() && m_isCurrent() && (!m_purposeCheck || m_purposeCheck()) &&
               (!m_outgoing || channel->maySend());
    };
    if (!pass()) return false;
    // Stands between the two passes because it runs callbacks of its own, which may close the
    // channel or change an answer already given.
    if (m_keyRead && !m_keyRead->current()) return false;
    if (!pass()) return false;
    // No callback runs from here on; only plain flags are read. They catch a close or a retirement
    // caused by the last callbacks of the second pass.
    if (channel->m_closed) return false;
    if (m_keyRead && (m_keyRead->retired() || (m_keyRead->keys() && m_keyRead->keys()->retired()))) return false;
    return true;
}

void BitchatPublicScope::check() {
    if (!current()) throw StateError(kRetiredPurpose);
}

BitchatPublicChannel::BitchatPublicChannel(Check isCurrent, Check maySend, KeyLookup lookupKeys,
                                           std::shared_ptr<const BitchatPersonaSnapshot> snapshot,
                                           std::shared_ptr<BitchatPersona> persona, BitchatRejectionHook onRejected)
    : m_isCurrent(std::move(isCurrent)),
      m_maySend(std::move(maySend)),
      m_lookupKeys(std::move(lookupKeys)),
      m_snapshot(std::move(snapshot)),
      m_persona(std::move(persona)),
      m_onRejected(std::move(onRejected)) {}

std::shared_ptr<BitchatPublicChannel> BitchatPublicChannel::create(
    Check isCurrent, Check maySend, KeyLookup lookupKeys, std::shared_ptr<const BitchatPersonaSnapshot> snapshot,
    std::shared_ptr<BitchatPersona> persona, BitchatRejectionHook onRejected) {
    // The constructor is private, which `std::make_shared` could not reach. The object must be
    // owned by a `shared_ptr`, because the operations and `close` call `shared_from_this`.
    return std::shared_ptr<BitchatPublicChannel>(new BitchatPublicChannel(
        std::move(isCurrent), std::move(maySend), std::move(lookupKeys), std::move(snapshot), std::move(persona),
        std::move(onRejected)));
}

bool BitchatPublicChannel::current() {
    // A nested call answers false without closing the channel. A scope asked from within the
    // channel's own check therefore retires, while the channel may live on.
    if (m_closed || m_checking) return false;
    m_checking = true;
    bool ok = false;
    try {
        // A sealed or replaced persona hands out another snapshot, or none.
        ok = m_isCurrent && m_isCurrent() && m_snapshot && m_persona && m_persona->snapshot() == m_snapshot &&
             !m_closed;
    } catch (...) {
        ok = false;
    }
    m_checking = false;
    // One false answer closes the channel permanently; a later true from the owner does not reopen
    // it.
    if (!ok) close();
    return ok;
}

// An empty check means no permission to send, unlike an empty caller check in `operation`, which
// counts as true.
bool BitchatPublicChannel::maySend() { return m_maySend && m_maySend(); }

SharedResult<void> BitchatPublicChannel::close() {
    // Later and nested calls get the same result. A key lookup must not await it: the close waits
    // for the receive, and the receive waits for that lookup.
    if (m_closing) return *m_closing;
    SharedResult<void> result;
    m_closing = result;
    // Set before `runClose` starts, so no new operation can enter the map while it is being
    // emptied.
    m_closed = true;
    runClose(shared_from_this(), result);
    return result;
}

// Takes the channel and the result by value because `close` does not keep the returned task;
// `self` keeps the channel alive until the last operation has ended.
QCoro::Task<void> BitchatPublicChannel::runClose(std::shared_ptr<BitchatPublicChannel> self,
                                                 SharedResult<void> result) {
    try {
        while (!self->m_inFlight.empty()) {
            // Copied out of the map, since the operation erases its entry before completing it.
            // With entries 3 and 4 running, the loop awaits 3, finds it gone, then awaits 4.
            const SharedResult<void> running = self->m_inFlight.begin()->second;
            co_await running;
        }
    } catch (...) {
        result.fail(std::current_exception());
        co_return;
    }
    result.complete();
}

template <typename T>
QCoro::Task<T> BitchatPublicChannel::operation(Action<T> action, Check isCurrent, bool outgoing) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    // Nothing suspends between this test and the claim below, so two calls cannot both find the
    // direction free. The outgoing side keeps a shared result in place of a flag, which gives a
    // waiting SOS copy something to await.
    if (self->m_closed || (outgoing ? self->m_outgoing.has_value() : self->m_incoming)) {
        throw StateError(kUnavailable);
    }
    const std::uint64_t id = self->m_nextOperation++;
    const SharedResult<void> ended;
    if (outgoing) {
        self->m_outgoing = ended;
    } else {
        self->m_incoming = true;
    }
    // The same shared result stands here for `close` and, when outgoing, in `m_outgoing` for
    // waiting SOS copies; one `complete` serves both.
    self->m_inFlight.emplace(id, ended);
    std::exception_ptr error;
    std::optional<T> result;
    try {
        const auto scope = std::make_shared<BitchatPublicScope>(
            self, isCurrent ? std::move(isCurrent) : Check(alwaysTrue), outgoing);
        scope->check();
        // An action may throw before it returns a task, as it does for a bad hop count. Being
        // inside the `try`, that still reaches the cleanup below.
        QCoro::Task<T> task = action(scope);
        T value = co_await std::move(task);
        // A finished value is thrown away if the purpose ended while the action ran.
        scope->check();
        result.emplace(std::move(value));
    } catch (...) {
        error = std::current_exception();
    }
    // Cleanup runs on success and failure alike. The direction is freed and the entry erased
    // before `complete`, so whoever wakes on it finds the channel ready for the next operation.
    if (outgoing) {
        self->m_outgoing.reset();
    } else {
        self->m_incoming = false;
    }
    self->m_inFlight.erase(id);
    ended.complete();
    // Rethrown only after the bookkeeping, so a failed operation does not block its direction.
    // Without an error `result` has been filled, so the dereference below holds.
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

namespace {

// A file whose bytes would compress cannot be signed and so never leaves:
// the log says how few byte values it held (a count, never the bytes).
void logUnsignableFile(ByteView payload) {
    // The second figure is the most that could occur: 100 bytes hold at most 100 different values,
    // 4000 bytes at most 256.
    qCInfo(lcBitchat) << "A public file of" << payload.size() << "bytes holds"
                      << BitchatCompressionPolicy::distinctBytes(payload) << "of"
                      << std::min<std::size_t>(payload.size(), 256) << "byte values, too few to be signed uncompressed";
}

}  // namespace

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::prepare(int type, std::int64_t timestampMilliseconds,
                                                                 PayloadBuilder payload, Check isCurrent, int hops) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    // Validation and payload building wait until `operation` has claimed the direction. A call
    // with bad text on a busy channel therefore fails with the StateError, not with a FormatError.
    Action<BitchatPreparedPublic> action = [self, type, timestampMilliseconds, payload,
                                            hops](std::shared_ptr<BitchatPublicScope> scope) {
        if (hops < 0 || hops > kMaxHops) throw FormatError("Invalid original Bitchat hop budget");
        const Bytes body = payload();
        BitchatFrame frame = BitchatFrame::v1(body, self->m_snapshot->peerId, timestampMilliseconds, hops, type);
        return self->signPrepared(std::move(scope), std::move(frame));
    };
    QCoro::Task<BitchatPreparedPublic> task = self->operation(std::move(action), std::move(isCurrent), true);
    co_return co_await std::move(task);
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::signPrepared(std::shared_ptr<BitchatPublicScope> scope,
                                                                      BitchatFrame frame) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    scope->check();
    // Gives the persona the scope's own check to use while signing. It shares ownership of the
    // scope, which therefore outlives the move into the result.
    const Check live = [scope] { return scope->current(); };
    QCoro::Task<BitchatFrame> signing = self->m_persona->sign(std::move(frame), live);
    BitchatFrame signedFrame = co_await std::move(signing);
    // Signing may suspend, so a signature that arrives after the purpose has ended is not handed
    // out.
    scope->check();
    co_return BitchatPreparedPublic{std::move(scope), std::move(signedFrame)};
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::prepareAnnouncement(std::string nickname, Check isCurrent,
                                                                             std::optional<Bytes> recognitionTag,
                                                                             std::int64_t timestampMilliseconds) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    PayloadBuilder payload = [self, nickname, recognitionTag] {
        // Valid UTF-8 is measured in UTF-16 units, anything else in bytes. An emoji outside the
        // basic plane counts as two units, so 12 of them (24) pass and 13 (26) do not.
        if (isValidUtf8(nickname) ? utf16Length(nickname) > kMaxNicknameUnits : nickname.size() > kMaxNicknameUnits) {
            throw FormatError("Bitchat nickname exceeds its byte bound");
        }
        std::optional<ByteView> tag;
        if (recognitionTag) tag = ByteView(*recognitionTag);
        return BitchatAnnouncement::local(nickname, self->m_snapshot->noiseKey, tag, self->m_snapshot->signingKey)
            .encode();
    };
    QCoro::Task<BitchatPreparedPublic> task =
        self->prepare(static_cast<int>(BitchatType::announcement), timestampMilliseconds, std::move(payload),
                      std::move(isCurrent), kDefaultHops);
    co_return co_await std::move(task);
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::prepareMessage(std::string text,
                                                                        std::int64_t timestampMilliseconds, int hops,
                                                                        Check originalPurpose) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    PayloadBuilder payload = [text] {
        const bool valid = isValidUtf8(text);
        // Decides only which error is raised, since valid UTF-8 never has fewer bytes than UTF-16
        // units. 100 ASCII letters fail here; 50 two-byte letters are 50 units but 100 bytes and
        // fail at the next test.
        if (valid && utf16Length(text) > kMaxPartUnits) {
            throw FormatError("Bitchat public part exceeds its byte bound");
        }
        // Only valid UTF-8 survives a decode and re-encode unchanged.
        if (!valid || text.size() > kMaxPartBytes) throw FormatError("Invalid exact Bitchat public text");
        return Bytes(text.begin(), text.end());
    };
    QCoro::Task<BitchatPreparedPublic> task = self->prepare(
        static_cast<int>(BitchatType::message), timestampMilliseconds, std::move(payload), std::move(originalPurpose),
        hops);
    co_return co_await std::move(task);
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::prepareSosMessage(std::string text, Check isCurrent,
                                                                           int hops,
                                                                           std::int64_t timestampMilliseconds) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    // A loop, because another waiter may take the freed direction first. A waiting copy is not in
    // `m_inFlight`, so `close` does not wait for it; if the channel closes meanwhile, the copy
    // fails in `operation`.
    while (self->m_outgoing) {
        // Asked before each wait. An empty check is refused here but accepted when the direction
        // is free, where `operation` treats it as true.
        if (!isCurrent || !isCurrent()) throw StateError("Original SOS retired");
        // Copied, because the running operation resets `m_outgoing` before it completes the
        // result.
        const SharedResult<void> running = *self->m_outgoing;
        co_await running;
    }
    QCoro::Task<BitchatPreparedPublic> task =
        self->prepareMessage(std::move(text), timestampMilliseconds, hops, std::move(isCurrent));
    co_return co_await std::move(task);
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::prepareFile(BitchatFilePacket file, Check isCurrent,
                                                                     std::int64_t timestampMilliseconds) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    // Goes straight to `operation` and not through `prepare`, because the frame comes from
    // `fileTransfer`, which takes no hop count from here.
    Action<BitchatPreparedPublic> action = [self, file, timestampMilliseconds](
                                               std::shared_ptr<BitchatPublicScope> scope) {
        BitchatFrame frame = BitchatFrame::fileTransfer(file.encode(), self->m_snapshot->peerId, timestampMilliseconds);
        // Tested before `signPrepared`, so the persona is not asked to sign a file that cannot
        // carry a signature.
        if (!frame.canAttachSignature()) {
            logUnsignableFile(frame.payloadSection());
            throw BitchatFileNotSignable();
        }
        return self->signPrepared(std::move(scope), std::move(frame));
    };
    QCoro::Task<BitchatPreparedPublic> task = self->operation(std::move(action), std::move(isCurrent), true);
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<BitchatPublicEvent>> BitchatPublicChannel::receive(BitchatFrame frame,
                                                                             std::int64_t nowMilliseconds,
                                                                             Check isCurrent, Check originalFile) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    Action<std::optional<BitchatPublicEvent>> action = [self, frame, nowMilliseconds,
                                                        originalFile](std::shared_ptr<BitchatPublicScope> scope) {
        return self->receiveIn(std::move(scope), frame, nowMilliseconds, originalFile);
    };
    QCoro::Task<std::optional<BitchatPublicEvent>> task =
        self->operation(std::move(action), std::move(isCurrent), false);
    co_return co_await std::move(task);
}

// Cheap tests on the frame come first, then the key lookup, then the signature, and only then the
// contents. An announcement is the exception: it is decoded early because it carries the keys
// needed to check it. Refusals return no event, while a retired scope throws.
QCoro::Task<std::optional<BitchatPublicEvent>> BitchatPublicChannel::receiveIn(
    std::shared_ptr<BitchatPublicScope> scope, BitchatFrame frame, std::int64_t nowMilliseconds, Check originalFile) {
    const std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    const Bytes sender(frame.sender().begin(), frame.sender().end());
    const bool echo = sameBytes(sender, self->m_snapshot->peerId);
    const int type = frame.type();
    // Only public files of other senders are worth a diagnostic: everything
    // else is ordinary broadcast noise.
    const bool reported = type == static_cast<int>(BitchatType::fileTransfer) && !echo;
    const BitchatRejectionHook hook = self->m_onRejected;
    const bool known = type == static_cast<int>(BitchatType::announcement) ||
                       type == static_cast<int>(BitchatType::message) ||
                       type == static_cast<int>(BitchatType::leave) ||
                       type == static_cast<int>(BitchatType::fileTransfer);
    // A refused packet of a kind the room takes leaves a line in the log.
    const auto drop = [known, echo, &frame](std::string_view reason) {
        if (known && !echo) logBitchatPublicDrop(reason, frame);
        return std::optional<BitchatPublicEvent>{};
    };
    // Adds the owner's hook to `drop`, for files of other senders only. Reasons given to `drop`
    // directly, such as "textSize", reach the log but not the hook.
    const auto reject = [reported, &hook, &drop](BitchatIngressRejection rejection) {
        if (reported) reportBitchatIngressRejection(hook, rejection);
        return drop(bitchatIngressRejectionName(rejection));
    };

    if (!frame.isBroadcast() || frame.isRsr()) co_return reject(BitchatIngressRejection::publicRoute);
    if (!frame.hasSignature()) co_return reject(BitchatIngressRejection::signatureMissing);
    const bool announce = type == static_cast<int>(BitchatType::announcement);
    const bool message = type == static_cast<int>(BitchatType::message);
    const bool leave = type == static_cast<int>(BitchatType::leave);
    const bool file = type == static_cast<int>(BitchatType::fileTransfer);
    // Other packet types end without a log line. The two tests above are silent for them as well,
    // because `known` is false.
    if (!announce && !message && !leave && !file) co_return std::nullopt;
    if (echo) co_return std::nullopt;

    // Must precede the cast: -1 would turn into the largest 64-bit value and be compared as a
    // time.
    if (nowMilliseconds < 0) co_return reject(BitchatIngressRejection::timestamp);
    const std::uint64_t now = static_cast<std::uint64_t>(nowMilliseconds);
    const std::uint64_t stamp = frame.timestampMilliseconds();
    // Subtracts the smaller from the larger, since unsigned subtraction would wrap. The tolerance
    // is the same both ways and inclusive: with now at 1000000, a stamp of 1120000 passes and
    // 1120001 is refused.
    const std::uint64_t distance = stamp > now ? stamp - now : now - stamp;
    if (distance > static_cast<std::uint64_t>(kTimestampTolerance)) {
        co_return reject(BitchatIngressRejection::timestamp);
    }

    if (file) {
        if (!originalFile) co_return reject(BitchatIngressRejection::mediaPurpose);
        // Once stored in the scope, the file check is part of each later scope check, including
        // those made through the finished event. If it is false already, the next line throws
        // instead of returning a rejection.
        scope->m_purposeCheck = originalFile;
        scope->check();
    }

    std::optional<BitchatAnnouncement> announcement;
    if (announce) {
        const std::optional<Bytes> payload = BitchatPayload::tryDecode(frame);
        if (payload) announcement = BitchatAnnouncement::tryDecode(*payload);
        // The announced identity must fit the frame's sender before any lookup is made for that
        // sender.
        if (!announcement || !announcement->matchesPeerId(sender)) co_return drop("announcementSyntax");
    }

    QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> lookup = self->m_lookupKeys(sender);
    std::shared_ptr<BitchatPublicKeyRead> read = co_await std::move(lookup);
    // No read at all is an error, unlike a read that holds no keys, which is handled below.
    if (!read) throw StateError(kRetiredPurpose);
    // Attached before the check so that the check covers it. From here on, retiring the read or
    // its keys also retires the event built from them.
    scope->m_keyRead = read;
    scope->check();

    const std::shared_ptr<BitchatPublicKeys> keys = read->keys();
    if (keys) {
        // Keys already known for a sender bind its announcements too: one with a different Noise
        // or signing key is refused, not taken as an update.
        bool matches = keys->matchesPeer(sender);
        if (announcement) {
            // Both compared whatever the first answer, so timing tells nothing.
            const bool sameNoise = sameBytes(announcement->noiseKey(), keys->noiseKey());
            const bool sameSigning = sameBytes(announcement->signingKey(), keys->signingKey());
            matches = matches && sameNoise && sameSigning;
        }
        if (!matches) co_return reject(BitchatIngressRejection::senderKeyMismatch);
    } else if (!announce) {
        // Only an announcement may come from a sender without known keys; messages, leaves and
        // files need keys from the lookup.
        co_return reject(BitchatIngressRejection::senderKeyMissing);
    }

    // An announcement is verified with the key it carries, which equals the known one if there is
    // one. Otherwise `keys` is not null, because the branch above has already returned.
    const ByteView signingKey = announcement ? announcement->signingKey() : ByteView(keys->signingKey());
    const bool verified = BitchatSigning::verify(frame, signingKey);
    // Comes before the verdict is used, so a retired purpose throws even when the signature is
    // bad.
    scope->check();
    if (!verified) co_return reject(BitchatIngressRejection::signatureInvalid);

    if (announcement) {
        co_return BitchatPublicEvent{scope, frame, BitchatPublicKind::announce, std::move(announcement), std::nullopt,
                                     std::nullopt};
    }

    // Payloads of messages, leaves and files are decoded only after the signature has been
    // accepted.
    const std::optional<Bytes> payload = BitchatPayload::tryDecode(frame);
    if (!payload) {
        co_return reject(frame.isCompressed() ? BitchatIngressRejection::compressedPayload
                                              : BitchatIngressRejection::fileSyntax);
    }
    if (file) {
        std::optional<BitchatFilePacket> packet = BitchatFilePacket::tryDecode(*payload);
        scope->check();
        if (!packet) co_return reject(BitchatIngressRejection::fileSyntax);
        co_return BitchatPublicEvent{scope, frame, BitchatPublicKind::file, std::nullopt, std::nullopt,
                                     std::move(packet)};
    }
    if (leave) {
        // A leave carries no content, so one byte of payload is enough to drop it.
        if (!payload->empty()) co_return drop("leaveSyntax");
        co_return BitchatPublicEvent{scope, frame, BitchatPublicKind::leave, std::nullopt, std::nullopt, std::nullopt};
    }
    if (payload->size() > kMaxReceivedText) co_return drop("textSize");
    std::string text(payload->begin(), payload->end());
    // Malformed text is dropped whole, not repaired, so `text` in an event is valid UTF-8. It may
    // be empty, as no lower bound is tested.
    if (!isValidUtf8(text)) co_return drop("textSyntax");
    co_return BitchatPublicEvent{scope, frame, BitchatPublicKind::message, std::nullopt, std::move(text),
                                 std::nullopt};
}

}  // namespace ulvox::bitchat
