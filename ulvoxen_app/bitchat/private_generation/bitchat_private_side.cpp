/*
 * Runs a persona's private conversations over Noise. An accepted frame goes to the peer object of
 * its sender, which answers a handshake or opens the ciphertext, binds a conversation and an
 * outbox to the resulting channel and may raise a notice. A generation owns its peers, room and
 * history, while peer places, message budget, early ciphertexts and notices are shared between
 * generations. A room must be bound before packets are taken. Retiring takes effect at once and
 * closing follows asynchronously, so gates compare channel, network and data epoch again after
 * waits.
 */
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <regex>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_noise_budget.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_transport/bitchat/bitchat_log.h"
#include "ulvox_transport/bitchat/bitchat_noise_peer.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvox_transport/bitchat/bitchat_persona_noise_keys.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_packet_bounds.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"

namespace ulvox::bitchat {

namespace {

// The receive path compares with the handshake value alone and takes anything else as ciphertext,
// so a packet must have been narrowed to these two types before it gets there.
constexpr int kHandshakeType = 16;
constexpr int kEncryptedType = 17;
constexpr int kTtl = 7;

// An unset gate and a gate that throws both count as a refusal, so callers need neither a null
// check nor a handler.
bool asks(const std::function<bool()>& gate) {
    try {
        return gate && gate();
    } catch (...) {
        return false;
    }
}


// Why a gate last refused, filled by the gate; empty while it holds.
using BitchatPurpose = std::shared_ptr<const std::optional<std::string>>;

// A handshake message the Noise peer asked to send, and its wish.
struct Outgoing {
    Bytes bytes;
    std::function<bool()> wanted;
};

}  // namespace

// One remote peer id under one private generation.
class BitchatPrivatePeer : public std::enable_shared_from_this<BitchatPrivatePeer> {
public:
    // The hex form is made from the member, not from the parameter, which has been moved from by
    // then. This relies on m_peerId being declared before m_peerHex.
    BitchatPrivatePeer(std::weak_ptr<BitchatPersonaPrivates> owner, Bytes peerId)
        : m_owner(std::move(owner)), m_peerId(std::move(peerId)), m_peerHex(hexEncode(m_peerId)) {}

    // Asking is not free of effects: the owner's check retires the whole generation, this peer
    // included, when its persona or runtime has lapsed.
    bool current() {
        const auto owner = m_owner.lock();
        return !m_retired && owner && owner->current();
    }
    bool retired() const { return m_retired; }
    bool running() const { return m_running; }

    // Gives the peer a fresh Noise peer. It needs a live owner and an object already held by a
    // shared pointer, as weak_from_this() is empty in a constructor; that is why peer() calls it
    // after make_shared. The clock and the currency check are passed as callbacks, the latter
    // weakly, so the Noise peer does not keep its holder alive.
    void install() {
        const auto owner = m_owner.lock();
        const std::weak_ptr<BitchatPrivatePeer> weak = weak_from_this();
        BitchatRuntimeHost* runtime = &owner->m_runtime;
        m_noise = BitchatNoisePeer::create(
            owner->m_shared->budget, [runtime] { return runtime->transport().now(); },
            [weak] {
                const auto self = weak.lock();
                return self && self->current();
            },
            std::make_shared<BitchatPersonaNoiseKeys>(owner->m_context.generation), m_peerId);
    }

    // The route to the peer over `network` under `token`: the data is
    // bound, the network generation is the persona's current one with the
    // same route token, its room owns its radio and the room is ours, a
    // link is usable and the run's visibility holds.
    bool route(const std::shared_ptr<BitchatDiscoveryGeneration>& network, const BitchatRouteToken& token) {
        // The checks run from the widest to the narrowest and stop at the first refusal, whose
        // name stays in m_routeRefusal until the next call. Callers that report it read it
        // straight after. The order also protects the code: m_room is used only once dataCurrent()
        // has shown that it is set.
        const auto owner = m_owner.lock();
        if (!owner || m_retired || !owner->current()) return refuse("peer");
        if (!owner->dataCurrent()) return refuse("data");
        if (!network || !network->current()) return refuse("networkCurrent");
        // Compares identity, not equality: a newer network generation for the same persona makes
        // writes prepared for the older one fail.
        if (owner->network() != network) return refuse("networkIdentity");
        if (network->routeToken() != token) return refuse("routeIdentity");
        if (network->room() != owner->m_room) return refuse("roomIdentity");
        if (!owner->m_room->ownsRadio(network->binding())) return refuse("radioOwner");
        if (network->usableLinks().empty()) return refuse("readyLink");
        const auto run = owner->m_runtime.run();
        if (!run || !run->visibilityHolds()) return refuse("visibility");
        m_routeRefusal.reset();
        return true;
    }

    // One Noise packet to the peer. StateError when the route is gone. The
    // write path names why the gate last refused in the error it raises: the
    // route before or after the caller's own check, the Noise peer's input
    // refusal for a handshake message (with the reason its receive stopped,
    // when it is the physical input), or the payload.
    QCoro::Task<void> write(std::shared_ptr<BitchatDiscoveryGeneration> network, BitchatRouteToken token, int type,
                            Bytes bytes, std::function<bool()> live, BitchatGate beforeDispatch = {},
                            bool privateFile = false, BitchatPurpose handshakePurpose = nullptr) {
        // Shared between the gate and the write options, so whoever reports a failed write can
        // read why the gate last refused, even after this function has moved on.
        auto purpose = std::make_shared<std::optional<std::string>>();
        const std::weak_ptr<BitchatPrivatePeer> weak = weak_from_this();
        // Asked several times: before the frame is built, after it, and by the network while it
        // writes. It holds the peer weakly but the network strongly, so the network generation
        // lasts as long as the pending write.
        const BitchatGate gate = [weak, network, token, live, purpose, type, handshakePurpose] {
            const auto self = weak.lock();
            if (!self) return false;
            if (!self->route(network, token)) {
                *purpose = "routeBefore." + self->m_routeRefusal.value_or("unknown");
                return false;
            }
            if (asks(live)) {
                // The caller's own check can run code that changes the route, so the route is
                // asked again. The prefix tells the two apart: "routeBefore.readyLink" means that
                // the links were already gone, "routeAfter.data" that the data lapsed during the
                // check.
                if (self->route(network, token)) {
                    purpose->reset();
                    return true;
                }
                *purpose = "routeAfter." + self->m_routeRefusal.value_or("unknown");
                return false;
            }
            if (type == kHandshakeType) {
                const std::string refusal = self->m_noise->inputRefusal().value_or("unknown");
                std::string named = "input." + refusal;
                // Builds a dotted reason from the outside in. A receive whose network had changed
                // gives "input.physical.receive.network": the Noise peer's refusal is "physical"
                // and the receive's own purpose supplies the rest.
                if (refusal == "physical" && handshakePurpose && *handshakePurpose) {
                    named += "." + **handshakePurpose;
                }
                *purpose = std::move(named);
                return false;
            }
            *purpose = "payload";
            return false;
        };
        // A passed gate also proves that the owner is alive, which the lines below rely on.
        if (!gate()) throw StateError("Original private radio unavailable");
        const auto owner = m_owner.lock();
        const std::int64_t now = owner->m_runtime.wallClockMilliseconds();
        // The private-file frame is built without the type argument, so a wrong type would
        // otherwise be dropped silently.
        if (privateFile && type != kEncryptedType) throw ArgumentError("Private-file carrier must be Noise");
        const ByteView own = owner->m_context.snapshot->peerId;
        BitchatFrame frame = privateFile ? BitchatFrame::encryptedPrivateFile(bytes, m_peerId, own, now)
                                         : BitchatFrame::v1(bytes, own, now, kTtl, type, [&] {
                                               BitchatFrame::V1Options options;
                                               options.recipient = m_peerId;
                                               return options;
                                           }());
        // Asked again because the frame was built in between; a route lost meanwhile ends here
        // instead of reaching the radio.
        if (!gate()) throw StateError("Original private radio retired");
        BitchatWriteOptions options;
        options.beforeDispatch = std::move(beforeDispatch);
        // Hands over the shared reason itself, so later refusals during the write show in it too.
        options.diagnosticPurpose = purpose;
        co_await network->writeFrame(std::move(frame), gate, std::move(options));
    }

    QCoro::Task<void> writeAll(std::shared_ptr<BitchatDiscoveryGeneration> network, BitchatRouteToken token,
                               std::vector<Outgoing> messages, BitchatPurpose handshakePurpose = nullptr) {
        for (auto& message : messages) {
            // Messages go out one at a time in the order the Noise peer made them, each with its
            // own wish. The first failure ends the loop and the rest are not sent.
            auto written = write(network, token, kHandshakeType, std::move(message.bytes), message.wanted, {}, false,
                                 handshakePurpose);
            co_await written;
        }
    }

    // Turns the Noise peer's writer callback into a list, because the callback cannot wait for the
    // radio. The bytes are copied out of the view. The list is taken by reference and must outlive
    // the writer, so callers keep both in the same coroutine frame.
    static BitchatNoisePeer::Writer collector(std::vector<Outgoing>& into) {
        return [&into](ByteView message, const std::function<bool()>& wanted) {
            into.push_back(Outgoing{Bytes(message.begin(), message.end()), wanted});
        };
    }

    // Runs one operation of the peer at a time and records its failure.
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> body, bool fromWire) {
        // The peer's operations share its Noise state and conversation, so a second one is
        // refused, not queued. receive() waits beforehand; maintenance and openings get the error.
        if (m_running || !current()) throw StateError("Original private peer still owned");
        m_running = true;
        const SharedResult<void> done;
        // Published before the body starts, so that a packet arriving during the run has something
        // to wait on.
        m_runDone = done;
        std::exception_ptr failure;
        try {
            co_await body();
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared before the result completes, so that a receive woken by it finds the peer free.
        m_running = false;
        done.complete();
        const auto owner = m_owner.lock();
        // Keeps the first failure for the screens, and none for a peer that has been retired,
        // whose errors come from its own ending.
        if (failure && !m_retired && owner && owner->current() && !m_failure) {
            bool quiet = false;
            try {
                std::rethrow_exception(failure);
            } catch (const FormatError&) {
                // Bad bytes from the radio say nothing about this side, so a format or
                // authentication error is not recorded when it came with a packet. The same error
                // in an opening or in maintenance is recorded.
                quiet = fromWire;
            } catch (const AuthenticationError&) {
                quiet = fromWire;
            } catch (...) {
            }
            if (!quiet) m_failure = failure;
        }
        if (owner) owner->m_runtime.notify();
        // Quiet failures are rethrown too; quiet affects just what is recorded.
        if (failure) std::rethrow_exception(failure);
    }

    QCoro::Task<void> initiate(std::shared_ptr<BitchatDiscoveryGeneration> network, BitchatGate gesture) {
        const auto self = shared_from_this();
        // The body holds the peer strongly through self, so it survives being dropped from the
        // generation's list while it waits.
        auto body = [self, network, gesture]() -> QCoro::Task<void> {
            const BitchatRouteToken token = network->routeToken();
            // Why the opening last refused: a handshake write refused for
            // its input is named after it ("route." and the refusal, or
            // "gesture").
            const auto purpose = std::make_shared<std::optional<std::string>>();
            // Ties the opening to one network, one route token and the user's gesture. Each
            // refusal overwrites the purpose and a success clears it, so the purpose always
            // describes the latest answer.
            const BitchatGate opening = [weak = std::weak_ptr<BitchatPrivatePeer>(self), network, token, gesture,
                                         purpose] {
                const auto peer = weak.lock();
                if (!peer) {
                    *purpose = "route.peer";
                    return false;
                }
                if (!peer->route(network, token)) {
                    *purpose = "route." + peer->m_routeRefusal.value_or("unknown");
                    return false;
                }
                if (!asks(gesture)) {
                    *purpose = "gesture";
                    return false;
                }
                purpose->reset();
                return true;
            };
            if (!opening()) throw StateError("Original private opening retired");
            // A Noise peer retired for good (its clock went back, or a check
            // failed) refuses every handshake: the user's new opening starts
            // over with a fresh one, once the old one's data is closed.
            if (self->m_noise->retired()) {
                // The conversation and outbox are stopped first, since they work on channels of
                // the Noise peer about to be closed.
                self->retireData();
                std::exception_ptr unclosed;
                try {
                    self->m_noise->close(true);
                } catch (...) {
                    // Held back so that the conversation and outbox are closed in any case. It is
                    // rethrown before install(), so no fresh Noise peer takes the place of one
                    // that did not close.
                    unclosed = std::current_exception();
                }
                auto closed = self->closeDataProjection();
                co_await closed;
                if (unclosed) std::rethrow_exception(unclosed);
                // Closing may have taken a while; the user may have left the screen or the route
                // may have changed.
                if (!opening()) throw StateError(BitchatPersonaPrivates::kRetryRetired);
                self->install();
                // These describe channels of the old Noise peer. Cleared, they make the next
                // ensureChannel() bind anew and announce the peer state again.
                self->m_stateChannel.reset();
                self->m_boundNetwork.reset();
                self->m_boundRoute.reset();
            }
            std::vector<Outgoing> messages;
            self->m_noise->initiate(opening, collector(messages));
            auto written = self->writeAll(network, token, std::move(messages), purpose);
            co_await written;
            // Useful when a session already exists: ensureChannel() returns at once without a
            // receiving channel, and a new handshake gets its channel later, when the answer
            // arrives.
            if (opening()) {
                auto bound = self->ensureChannel(network, token);
                co_await bound;
            }
        };
        auto ran = run(std::move(body), false);
        co_await ran;
    }

    QCoro::Task<void> receive(int type, Bytes payload, std::shared_ptr<BitchatDiscoveryGeneration> network,
                              BitchatGate physical) {
        const auto owner = m_owner.lock();
        if (!owner) co_return;
        const BitchatRouteToken token = network->routeToken();
        // Epochs are compared by address. One that differs later means that the data was retired
        // or bound again since this packet came in.
        const auto epoch = owner->m_dataEpoch;
        // Remembered because an opening can replace the Noise peer while this packet waits its
        // turn; the gate then refuses it under "noiseIdentity".
        const auto noise = m_noise;
        const std::weak_ptr<BitchatPrivatePeer> weak = weak_from_this();
        const std::weak_ptr<BitchatPersonaPrivates> weakOwner = owner;
        // Notices keep this gate beyond the receive: it holds the network
        // generation weakly, which in turn holds the private generation.
        // Once it refuses it stays refused, and the receive's purpose names
        // the first reason; a handshake answer refused for its input is
        // named after it.
        const std::weak_ptr<BitchatDiscoveryGeneration> weakNetwork = network;
        const auto purpose = std::make_shared<std::optional<std::string>>();
        const auto withdrawn = std::make_shared<bool>(false);
        const BitchatGate input = [weak, weakOwner, weakNetwork, token, epoch, noise, physical, purpose, withdrawn] {
            if (*withdrawn) {
                *purpose = "receive.withdrawn";
                return false;
            }
            // Takes the two shared pointers by reference, which is sound because it is used just
            // inside this call of the gate that holds them.
            const auto reject = [&purpose, &withdrawn](const char* refusal) {
                *purpose = std::string("receive.") + refusal;
                *withdrawn = true;
                return false;
            };
            try {
                const auto self = weak.lock();
                const auto generation = weakOwner.lock();
                if (!self || !generation || self->m_retired || !generation->current()) return reject("peer");
                if (self->m_noise != noise) return reject("noiseIdentity");
                if (!generation->dataCurrent()) return reject("data");
                if (generation->m_dataEpoch != epoch) return reject("dataEpoch");
                const auto heldNetwork = weakNetwork.lock();
                if (!heldNetwork || !heldNetwork->current() || heldNetwork->routeToken() != token) {
                    return reject("network");
                }
                if (!physical || !physical()) return reject("physical");
                // The physical check runs foreign code that may ask this same gate and be refused.
                // Without this second look, the outer call would still answer yes after the latch
                // was set.
                if (*withdrawn) return reject("reenteredWithdrawal");
            } catch (...) {
                return reject("unknown");
            }
            purpose->reset();
            return true;
        };
        // A receive waits for the peer's run in progress rather than fail.
        while (m_running && m_runDone) {
            // Copied before waiting, since the next run replaces the member. Several packets may
            // wait on the same run; the first to go on starts a new one and the others go round
            // the loop again.
            const SharedResult<void> done = *m_runDone;
            try {
                co_await done;
            } catch (...) {
                // The run's own failure is recorded by the run.
            }
            // Asked after every wait, so a packet whose link or data has gone stops queueing.
            if (!input()) co_return;
        }
        if (!input()) co_return;
        const auto self = shared_from_this();
        auto body = [self, type, payload, network, token, input, purpose]() -> QCoro::Task<void> {
            if (!input()) co_return;
            if (type == kHandshakeType) {
                std::vector<Outgoing> messages;
                // Read before the handshake is processed: early ciphertexts were filed under the
                // token that was valid until now, and drainEarly() matches them by it.
                const void* responder = self->m_noise->responderToken();
                const auto channel = self->m_noise->receiveHandshake(payload, input, collector(messages));
                // The answer leaves before anything is bound or replayed, as those steps may
                // themselves write to the peer.
                auto written = self->writeAll(network, token, std::move(messages), purpose);
                co_await written;
                if (!input()) co_return;
                auto bound = self->ensureChannel(network, token);
                co_await bound;
                // Early ciphertexts are replayed only when this very message produced a channel;
                // an intermediate handshake message leaves them waiting.
                if (channel && channel->current()) {
                    auto drained = self->drainEarly(channel, network, token, responder);
                    co_await drained;
                }
                co_return;
            }
            auto received = self->receiveCipher(payload, network, token, input, false);
            co_await received;
        };
        auto ran = run(std::move(body), true);
        co_await ran;
    }

    // Opens one ciphertext and delivers what is in it. The deferred flag marks a replay of an
    // early ciphertext: such a one is never put aside again and never starts a handshake, so a
    // replay cannot feed itself.
    QCoro::Task<void> receiveCipher(Bytes ciphertext, std::shared_ptr<BitchatDiscoveryGeneration> network,
                                    BitchatRouteToken token, BitchatGate live, bool deferred) {
        if (!live()) co_return;
        const auto owner = m_owner.lock();
        const auto channel = m_noise->receivingChannel();
        if (!channel) {
            // No channel but a responder token means that a handshake is under way, so the
            // ciphertext has probably overtaken its last message and is kept for later.
            if (!deferred && m_noise->responderToken()) {
                defer(ciphertext, live);
            } else if (!deferred && route(network, token)) {
                // A transport message from a peer without a session here:
                // answer with a handshake of our own.
                std::vector<Outgoing> messages;
                m_noise->initiate(live, collector(messages));
                auto written = writeAll(network, token, std::move(messages));
                co_await written;
            }
            co_return;
        }
        // Charged to the peer's budget before the decryption, so that a flood costs little.
        // Ciphertexts put aside above are charged when they are replayed.
        if (!owner->m_shared->budget->allowMessage(m_peerId) || !live()) co_return;
        const auto conversation = m_conversation;
        const std::optional<BitchatPeerState> state = channel->current() ? channel->peerState() : std::nullopt;
        // Files need more than a live packet: an accepted consent on this very channel and a peer
        // state with the files bit. When one is missing the gate stays empty and the channel is
        // given a null, so no file is let in.
        std::optional<BitchatGate> fileGate;
        if (conversation && conversation->current() && conversation->channel() == channel &&
            conversation->state() == BitchatConsentState::accepted && state &&
            (state->capabilities() & BitchatPeerState::kAcceptsFiles) != 0) {
            const std::weak_ptr<BitchatPrivatePeer> weak = weak_from_this();
            // A new peer state changes the revision and so withdraws this gate, since the peer may
            // no longer announce files.
            const std::uint64_t revision = channel->peerStateRevision();
            fileGate = [weak, live, conversation, channel, revision, noise = m_noise] {
                const auto self = weak.lock();
                return self && asks(live) && self->current() && self->m_conversation == conversation &&
                       conversation->current() && noise->receivingChannel() == channel && channel->current() &&
                       channel->peerStateRevision() == revision &&
                       conversation->state() == BitchatConsentState::accepted;
            };
        }
        std::optional<BitchatChannelEvent> event;
        try {
            event = channel->receive(ciphertext, live, fileGate ? &*fileGate : nullptr);
        } catch (const AuthenticationError&) {
            // During a re-handshake the old channel still receives, so a ciphertext that does not
            // open on it may belong to the session being made. It is put aside while a responder
            // handshake is pending and dropped otherwise.
            if (!deferred && m_noise->responderToken() && live()) defer(ciphertext, live);
            co_return;
        } catch (const FormatError&) {
            if (!deferred && m_noise->responderToken() && live()) defer(ciphertext, live);
            co_return;
        } catch (const StateError&) {
            // The permission for the file ended while the channel was reading it, which is an
            // ordinary end. With the gate still holding, or without one, the error is real.
            if (fileGate && !asks(*fileGate)) co_return;
            throw;
        }
        // A message for the channel itself, such as a peer state, gives no event and ends here.
        if (!event || !live() || !channel->current() || m_noise->receivingChannel() != channel) co_return;
        auto bound = ensureChannel(network, token);
        co_await bound;
        if (!live()) co_return;
        // Read after ensureChannel(), which may have replaced the conversation. Text and receipts
        // go to the new one, but a file also needs it to be the one its gate was made for.
        const auto target = m_conversation;
        if (!target || !target->current() || target->channel() != channel) co_return;
        if (event->message) {
            const auto stored = target->receive(*event, live);
            const std::shared_ptr<BitchatIncomingText> text = co_await stored;
            auto noticed = noticeText(target, text, live);
            co_await noticed;
        } else if (event->file) {
            if (!fileGate || !asks(*fileGate) || target != conversation) co_return;
            const std::string mime = event->file->packet.mimeType().value_or("");
            // Lower-cased on a copy because MIME types ignore case: "Image/JPEG" is taken as an
            // image, while "audio/mp4" and a missing type go the voice way. The unsigned char
            // parameter matters, as std::tolower is undefined for negative values.
            std::string lower = mime;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Searching backwards from position 0 can match just at the start, so this is a prefix
            // test that does not scan the rest.
            const bool image = lower.rfind("image/", 0) == 0;
            std::shared_ptr<BitchatIncomingMedia> media;
            try {
                if (image) {
                    const auto stored = target->receiveImage(*event, *fileGate);
                    media = co_await stored;
                } else {
                    const auto stored = target->receiveVoice(*event, *fileGate);
                    media = co_await stored;
                }
            } catch (const StateError&) {
                // A withdrawn gate explains the error, so media stays null and the notice below is
                // skipped. Otherwise the error goes on to the run, which records it.
                if (asks(*fileGate)) throw;
            }
            noticeMedia(target, media, *fileGate, image ? BitchatStoredKind::image : BitchatStoredKind::voice);
        } else if (event->receipt && m_outbox) {
            // Without an outbox no sent part could match, so the receipt is ignored.
            const auto taken = m_outbox->receiveReceipt(*event, live);
            co_await taken;
        }
    }

    // A notice of a newly stored text; of a request only for its first
    // text, and without its body.
    QCoro::Task<void> noticeText(std::shared_ptr<BitchatPrivateConversation> conversation,
                                 std::shared_ptr<BitchatIncomingText> text, BitchatGate live) {
        // A text that was not newly recorded, such as a repeat, raises nothing.
        if (!text || !text->recorded || !text->current() || !asks(live) || !conversation->current()) co_return;
        const auto owner = m_owner.lock();
        if (!owner) co_return;
        // Decided once here, so that the body, the nickname and the request flag of the notice
        // agree even if the user decides during the read below.
        const bool request = conversation->state() == BitchatConsentState::undecided;
        const std::function<bool()> received = conversation->consent()->captureReceive();
        const std::function<bool()> notifies = conversation->captureNotification();
        // The notice outlives the peer in the shared notices and in the
        // notification side: it holds the conversation weakly.
        const std::weak_ptr<BitchatPrivateConversation> weakConversation = conversation;
        // The notice stands as long as five things hold: the conversation, the stored text, the
        // packet's own gate, the permission to notify and the consent's receive state captured
        // above.
        const BitchatGate gate = [text, live, received, notifies, weakConversation] {
            const auto held = weakConversation.lock();
            return held && text->current() && asks(live) && asks(notifies) && asks(received) && held->current();
        };
        if (!gate()) co_return;
        if (request) {
            std::optional<std::int64_t> first;
            try {
                // The first stored sequence decides. With texts 41 and 42 from an undecided peer,
                // 41 matches and raises the request, while for 42 the first is still 41 and
                // nothing is raised.
                const auto read = conversation->firstIncomingSequence(gate);
                first = co_await read;
            } catch (...) {
                // A consent that changed during the read explains the failure, so it is not
                // reported. Either way there is no notice.
                if (conversation->current() && !asks(received)) co_return;
                owner->m_runtime.report(std::current_exception());
                co_return;
            }
            if (!gate() || first != text->sequence) co_return;
        }
        if (!gate()) co_return;
        BitchatPrivateNotice::Content content;
        content.persona = owner->m_ownHex;
        content.noise = conversation->fingerprint();
        content.messageId = text->messageId;
        // A stranger's words and chosen name are kept out of the notice until the user has
        // accepted; the notice then says just that a request exists.
        content.body = request ? std::string() : text->body;
        if (!request) content.nickname = nearbyNickname(*owner);
        content.sequence = text->sequence;
        content.request = request;
        content.kind = BitchatStoredKind::text;
        raiseNotice(*owner, std::move(content), gate);
    }

    // A notice of a newly stored image or voice note, without a body.
    void noticeMedia(const std::shared_ptr<BitchatPrivateConversation>& conversation,
                     const std::shared_ptr<BitchatIncomingMedia>& media, const BitchatGate& fileGate,
                     BitchatStoredKind kind) {
        // Null media is normal here: it is what a file leaves behind when its permission ended
        // during storing.
        if (!media || !media->recorded || !media->current() || !asks(fileGate)) return;
        const auto owner = m_owner.lock();
        const std::function<bool()> notifies = conversation->captureNotification();
        if (!owner || !notifies) return;
        // The file gate stays part of the notice, so a withdrawn consent or a changed peer state
        // ends the notice as well.
        const BitchatGate gate = [media, fileGate, notifies] {
            return media->current() && asks(fileGate) && asks(notifies);
        };
        if (!gate()) return;
        BitchatPrivateNotice::Content content;
        content.persona = conversation->localPersona();
        content.noise = conversation->fingerprint();
        content.messageId = media->key.messageId;
        content.nickname = nearbyNickname(*owner);
        content.sequence = media->sequence;
        content.kind = kind;
        raiseNotice(*owner, std::move(content), gate);
    }

    // Gives an empty string when there is no run or the run does not know the peer; callers treat
    // that as no name.
    std::string nearbyNickname(BitchatPersonaPrivates& owner) const {
        // Not `people`: it hides peers of this application while the own
        // mesh has links, and the notice would say "Bitchat" for them.
        const auto run = owner.m_runtime.run();
        const std::optional<BitchatPerson> person = run ? run->person(m_peerHex) : std::nullopt;
        return person ? person->nickname : std::string();
    }

    // Replaces the peer's notice and hands the new one to the notification
    // side; its errors go to the runtime's error sink.
    void raiseNotice(BitchatPersonaPrivates& owner, BitchatPrivateNotice::Content content, BitchatGate gate) {
        // Retired before it is replaced, so at most one notice of this peer stands at a time and
        // the newest message wins.
        if (m_notice) m_notice->retire();
        const BitchatOutboxMode mode = owner.m_options.mode();
        // The shared state serves as the mark of the runtime; BitchatPrivateNoticePort::runtime()
        // returns the same object, so the two can be compared.
        content.runtime = owner.m_shared;
        content.account = mode.account;
        content.bitchatOwner = mode.owner;
        m_notice = std::make_shared<BitchatPrivateNotice>(std::move(content), std::move(gate));
        // Registered before it is handed over, so a notification side that lists the current
        // notices during the call below finds this one.
        owner.m_shared->notices.raise(shared_from_this(), m_notice);
        // Registering can run other code, so the notice is asked again before it is shown.
        if (!m_notice->current() || !owner.m_options.notice) return;
        try {
            owner.m_options.notice(m_notice);
        } catch (...) {
            owner.m_runtime.report(std::current_exception());
        }
    }

    void defer(ByteView ciphertext, const BitchatGate& live) {
        const auto owner = m_owner.lock();
        // Filed under the responder token of the pending handshake and the present time; both are
        // needed later, the token to find its session and the time to let it expire.
        owner->m_shared->early.defer(shared_from_this(), m_noise->responderToken(), ciphertext, live,
                                     owner->m_runtime.transport().now());
    }

    // Replays, in one pass, the ciphertexts that overtook the end of the handshake. The caller
    // runs it inside the peer's run, after the channel is bound, so messages find their
    // conversation.
    QCoro::Task<void> drainEarly(std::shared_ptr<BitchatPeerChannel> channel,
                                 std::shared_ptr<BitchatDiscoveryGeneration> network, BitchatRouteToken token,
                                 const void* responder) {
        const auto owner = m_owner.lock();
        const auto noise = m_noise;
        const auto items = owner->m_shared->early.drain(
            shared_from_this(),
            [noise, channel, responder](const BitchatEarlyCipher& item) {
                // A null token matches nothing, which keeps ciphertexts out of sessions where this
                // side did not respond. The channel must also still be the one the handshake
                // produced.
                return noise->current() && item.responder() == responder && responder != nullptr &&
                       noise->receivingChannel() == channel && channel->current();
            },
            owner->m_runtime.transport().now());
        for (const auto& item : items) {
            std::exception_ptr failure;
            try {
                // Time passes while earlier items are replayed, so each is asked again; an expired
                // one is skipped but still finished.
                if (item->current(owner->m_runtime.transport().now())) {
                    const std::weak_ptr<BitchatEarlyCipher> weakItem = item;
                    const auto now = [runtime = &owner->m_runtime] { return runtime->transport().now(); };
                    // Weak on the item, so the gate refuses once the item has been released.
                    const BitchatGate gate = [weakItem, now] {
                        const auto held = weakItem.lock();
                        return held && held->current(now());
                    };
                    auto replayed = receiveCipher(item->ciphertext(), network, token, gate, true);
                    co_await replayed;
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // Finished whether the replay worked or failed, and before the error goes on, so a bad
            // ciphertext is not replayed a second time.
            owner->m_shared->early.finish(item);
            if (failure) std::rethrow_exception(failure);
        }
    }

    // Binds the conversation and the outbox to the Noise peer's receiving
    // channel over `network`, announces the own peer state once per
    // channel, and flushes the outbox when the consent is accepted.
    QCoro::Task<void> ensureChannel(std::shared_ptr<BitchatDiscoveryGeneration> network, BitchatRouteToken token) {
        const auto owner = m_owner.lock();
        const auto channel = m_noise->receivingChannel();
        if (!owner || !channel || !owner->dataCurrent() || !network->current()) co_return;
        // The binding is reused when conversation, channel, network generation and route token are
        // all the same. If one differs, the conversation is rebuilt, because its callbacks have
        // those four captured.
        const bool bound = m_conversation && m_conversation->current() && m_conversation->channel() == channel &&
                           m_boundNetwork.lock() == network && m_boundRoute == token;
        if (!bound) {
            if (m_conversation) {
                const auto old = m_conversation;
                // Retired before it is closed, so that it takes no more work while its pending
                // steps end.
                old->retire();
                const auto closed = old->close();
                co_await closed;
                // Asked after the close, when it is settled what the conversation still owes; the
                // next conversation is given it in its setup.
                retainRecovery(old);
                // A wait lies in between, so the member is cleared only if it still names the one
                // closed here.
                if (m_conversation == old) m_conversation.reset();
            }
            // The close above may have taken long enough for the peer, the data or the channel to
            // go; building on them would bind a dead channel.
            if (m_retired || !owner->dataCurrent() || !channel->current() || m_noise->receivingChannel() != channel) {
                co_return;
            }
            // Carried out of the handler because co_await is not allowed inside a catch block, and
            // the cleanup has to wait for a close.
            std::exception_ptr failure;
            try {
                auto made = makeConversation(owner, network, token, channel);
                co_await made;
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // A conversation whose binding did not finish is not kept:
                // the next pass builds it again rather than show it unbound.
                // It is closed, not only retired: its moderation loan goes
                // back, and the room's close waits for every loan (a block
                // made the binding fail, and the runtime never closed).
                if (const auto half = m_conversation) {
                    half->retire();
                    m_conversation.reset();
                    try {
                        const auto closed = half->close();
                        co_await closed;
                    } catch (const OperationCancelled&) {
                        throw;
                    } catch (...) {
                        // The binding's own failure is the one to report.
                    }
                }
                std::rethrow_exception(failure);
            }
            // Building can also end quietly, for instance without a room for outboxes or when the
            // conversation retired during a wait.
            if (!m_conversation || !m_conversation->current()) co_return;
        }
        // Receiving and sending channels can differ for a while around a re-handshake. From here
        // on things are sent, so this channel must be the sending one too.
        if (!route(network, token) || m_noise->sendingChannel() != channel) co_return;
        // A message budget refusal leaves m_stateChannel as it was, so a later pass tries the
        // announcement again.
        if (m_stateChannel != channel && owner->m_shared->budget->allowMessage(m_peerId)) {
            Bytes state = channel->sendPeerState(owner->m_options.capabilities, owner->m_context.snapshot->signingKey);
            const std::weak_ptr<BitchatPrivatePeer> weak = weak_from_this();
            auto written = write(network, token, kEncryptedType, std::move(state), [weak, channel] {
                const auto self = weak.lock();
                return self && self->m_noise->sendingChannel() == channel;
            });
            co_await written;
            // Set after the write has succeeded; a failed write throws past this line and the
            // state is announced anew on the next pass.
            m_stateChannel = channel;
        }
        const auto conversation = m_conversation;
        if (m_outbox && conversation && conversation->state() == BitchatConsentState::accepted) {
            // Runs on each pass, also for an unchanged binding, so regular maintenance is what
            // gets waiting parts moving again.
            const auto flushed = m_outbox->flush();
            co_await flushed;
        }
        if (conversation && conversation->current()) {
            // Only here does the conversation become visible through view(): it is bound, and the
            // announcement and the flush did not fail. An older failure is cleared with it.
            m_shown = conversation;
            m_failure = nullptr;
        }
        refreshKnown();
    }

    // Builds the conversation, then loads it, saves the peer, readies the outbox and binds that to
    // the route. Each wait is followed by a check that the conversation still stands, and a failed
    // check ends the work quietly. An exception leaves a half-made conversation in the member,
    // which ensureChannel() closes.
    QCoro::Task<void> makeConversation(std::shared_ptr<BitchatPersonaPrivates> owner,
                                       std::shared_ptr<BitchatDiscoveryGeneration> network, BitchatRouteToken token,
                                       std::shared_ptr<BitchatPeerChannel> channel) {
        const auto epoch = owner->m_dataEpoch;
        const std::weak_ptr<BitchatPrivatePeer> weak = weak_from_this();
        const std::weak_ptr<BitchatPersonaPrivates> weakOwner = owner;
        // One view of the room for every conversation and outbox of the
        // binding: a conversation takes only an outbox of its very room.
        const auto room = owner->m_outboxRoom;
        if (!room) co_return;
        const auto noise = m_noise;
        // Says whether the room data is still the one this was built for. It does not ask about
        // network or channel, so the outbox, which outlives both, can use it as its owner check.
        const auto data = [weak, weakOwner, epoch] {
            const auto self = weak.lock();
            const auto generation = weakOwner.lock();
            return self && generation && !self->m_retired && generation->dataCurrent() &&
                   generation->m_dataEpoch == epoch;
        };
        // One admission serves text, image and voice. An empty function means refused; otherwise
        // the returned check is asked again while the event is stored. An event of another channel
        // is refused.
        const BitchatInboxAdmission admit = [data, channel](BitchatChannelEvent event,
                                                            bool) -> QCoro::Task<std::function<bool()>> {
            if (!data() || event.channel.lock() != channel || !channel->current()) co_return std::function<bool()>();
            co_return std::function<bool()>([data, channel] { return data() && channel->current(); });
        };
        BitchatPrivateConversationSetup setup;
        setup.mode = owner->m_options.mode();
        setup.admitText = admit;
        setup.admitImage = admit;
        setup.admitVoice = admit;
        // Sending needs the full route: radio, usable link and visibility. Compare receiveRoute
        // below, which asks for less.
        setup.sendRoute = [weak, network, token, channel, noise] {
            const auto self = weak.lock();
            return self && self->route(network, token) && noise->sendingChannel() == channel;
        };
        BitchatRuntimeHost* runtime = &owner->m_runtime;
        setup.changed = [runtime] { runtime->notify(); };
        setup.channel = channel;
        const auto budget = owner->m_shared->budget;
        const Bytes peerId = m_peerId;
        setup.allowMessage = [budget, peerId] { return budget->allowMessage(peerId); };
        // Leaves out the radio, the usable links and the visibility, so a message already received
        // can still be stored when nothing could be sent at that moment.
        setup.receiveRoute = [weak, data, network, token, channel, noise] {
            const auto self = weak.lock();
            return self && data() && noise->receivingChannel() == channel && network->current() &&
                   network->routeToken() == token;
        };
        setup.voiceMedia = runtime->voicePreparer();
        setup.imageMedia = runtime->imagePreparer();
        setup.generation = owner->m_context.generation;
        // Hands over a decision that an earlier conversation of this peer could not finish
        // storing.
        setup.recovery = m_recovery;
        setup.room = room;
        setup.write = [weak, network, token, channel, noise](Bytes bytes,
                                                             std::function<bool()> still) -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            // The caller's check is joined with the channel's identity, since bytes encrypted for
            // one channel are useless on another.
            auto written = self->write(network, token, kEncryptedType, std::move(bytes),
                                       [still, channel, noise] { return asks(still) && noise->sendingChannel() == channel; });
            co_await written;
        };
        const auto conversation = BitchatPrivateConversation::create(std::move(setup));
        // Assigned before the first wait, so that a failure from here on leaves something for
        // ensureChannel() to retire and close.
        m_conversation = conversation;
        m_boundNetwork = network;
        m_boundRoute = token;
        // A peer id is short and chosen by the sender's key, while the fingerprint names the full
        // key. A decision kept for one key must not be applied to another that shows up under the
        // same id.
        if (m_recoveryNoise && *m_recoveryNoise != conversation->fingerprint()) {
            conversation->retire();
            throw StateError("Unsettled original private decision belongs to another key");
        }
        const auto ready = conversation->ready();
        co_await ready;
        if (!conversation->current()) co_return;
        // The peer's nickname as heard, a peer of this application too (see
        // `nearbyNickname`): an empty one would overwrite the stored name.
        const std::string nickname = nearbyNickname(*owner);
        const std::weak_ptr<BitchatPrivateConversation> weakConversation = conversation;
        // Both conversation and data are asked while the row is saved, each weakly, so a slow
        // write keeps neither alive.
        const auto saved = owner->m_history->savePeer(
            [weakConversation, weakOwner] {
                const auto held = weakConversation.lock();
                const auto generation = weakOwner.lock();
                return held && held->current() && generation && generation->dataCurrent();
            },
            nickname, conversation->fingerprint());
        co_await saved;
        if (!conversation->current()) co_return;
        // An outbox of another key goes, and so does one retired for good:
        // a block ends the one it had (its moderation access never holds
        // again), and after the unblock the conversation needs a new one.
        if (m_outbox && (m_outbox->remoteNoise() != conversation->fingerprint() || !m_outbox->current())) {
            const auto old = m_outbox;
            const auto closed = old->close();
            co_await closed;
            if (m_outbox == old) m_outbox.reset();
        }
        if (!conversation->current()) co_return;
        // An outbox of the same key is kept across new channels and networks, with its waiting
        // parts; the bind at the end just gives it a new route.
        if (!m_outbox) {
            BitchatPrivateOutboxSetup made;
            made.mode = owner->m_options.mode();
            made.changed = [runtime] { runtime->notify(); };
            made.ownerCurrent = data;
            made.cycle = runtime->scope() ? runtime->scope()->cycle() : nullptr;
            made.remoteNoise = conversation->fingerprint();
            made.generation = owner->m_context.generation;
            made.room = room;
            made.voiceMedia = runtime->voicePreparer();
            made.imageMedia = runtime->imagePreparer();
            m_outbox = BitchatPrivateOutbox::create(std::move(made));
        }
        const auto outbox = m_outbox;
        // Attached before it is loaded and bound last: the route's checks refer to the
        // conversation, which must already know its outbox.
        conversation->attachOutbox(outbox);
        const auto outboxReady = outbox->ready();
        co_await outboxReady;
        if (!conversation->current()) co_return;
        BitchatOutboxRoute route;
        route.routeAvailable = [weak, weakConversation, network, token, channel, noise] {
            const auto self = weak.lock();
            const auto held = weakConversation.lock();
            return self && held && held->current() && self->route(network, token) &&
                   noise->sendingChannel() == channel;
        };
        route.allowMessage = [budget, peerId] { return budget->allowMessage(peerId); };
        route.consent = conversation->consent();
        // Weak here, while the writers below hold the network strongly. A frame size asked after
        // the network has gone throws instead of answering.
        const std::weak_ptr<BitchatDiscoveryGeneration> weakNetwork = network;
        route.readFrameBytes = [weakNetwork, token]() -> QCoro::Task<std::int64_t> {
            const auto held = weakNetwork.lock();
            if (!held) throw StateError("Original private radio unavailable");
            auto read = held->readVoiceFrameBytes(token);
            co_return co_await read;
        };
        route.link = token;
        // Text and file writers differ in just one flag, which decides in write() how the frame is
        // built.
        const auto writer = [weak, weakConversation, network, token, channel, noise](bool file) {
            return [weak, weakConversation, network, token, channel, noise, file](
                       ByteView ciphertext, const std::function<bool()>& live,
                       const std::function<bool()>& beforeDispatch) {
                const auto self = weak.lock();
                const auto held = weakConversation.lock();
                if (!self || !held) return;
                // Both checks are valid only during this call: ask them now.
                if (!asks(live) || !held->current() || noise->sendingChannel() != channel) return;
                // Asked after the other checks: a yes tells the outbox that the packet is going
                // out, so it must not be asked for a packet that would be refused.
                if (!asks(beforeDispatch)) return;
                const auto owner = self->m_owner.lock();
                if (!owner) return;
                // The view is valid during this call, but the write runs later in a task, so the
                // bytes are copied.
                Bytes bytes(ciphertext.begin(), ciphertext.end());
                owner->m_tasks.start(
                    [self, network, token, bytes = std::move(bytes), file, channel, noise]() -> QCoro::Task<void> {
                        try {
                            auto written = self->write(
                                network, token, kEncryptedType, bytes,
                                [channel, noise] { return noise->sendingChannel() == channel; }, {}, file);
                            co_await written;
                        } catch (const Error&) {
                            // The part stays unreceipted and the outbox retries it.
                        }
                    },
                    "bitchat private write");
            };
        };
        route.writeText = writer(false);
        route.writeFile = writer(true);
        const auto bound = outbox->bind(std::move(route));
        co_await bound;
    }

    void retainRecovery(const std::shared_ptr<BitchatPrivateConversation>& conversation) {
        const auto recovery = conversation->recovery();
        if (recovery) {
            // The fingerprint is stored with the recovery, so that makeConversation() can tell
            // whose decision it is.
            m_recovery = recovery;
            m_recoveryNoise = conversation->fingerprint();
        } else if (m_recoveryNoise == conversation->fingerprint()) {
            m_recovery.reset();
            m_recoveryNoise.reset();
        }
    }

    QCoro::Task<void> maintain(std::shared_ptr<BitchatDiscoveryGeneration> network) {
        const auto self = shared_from_this();
        auto body = [self, network]() -> QCoro::Task<void> {
            if (!network) {
                // Without a network there is nowhere to write, so the Noise peer does its
                // timekeeping with neither an input test nor a writer.
                self->m_noise->maintain(nullptr, nullptr);
                co_return;
            }
            const BitchatRouteToken token = network->routeToken();
            std::vector<Outgoing> messages;
            const BitchatNoisePeer::InputTest input = [weak = std::weak_ptr<BitchatPrivatePeer>(self), network,
                                                       token] {
                const auto peer = weak.lock();
                return peer && peer->route(network, token);
            };
            const BitchatNoisePeer::Writer writer = collector(messages);
            // Both are passed by address and live until the end of this coroutine. What the Noise
            // peer wants to send is gathered first and written below.
            self->m_noise->maintain(&input, &writer);
            auto written = self->writeAll(network, token, std::move(messages));
            co_await written;
            const auto owner = self->m_owner.lock();
            if (owner && owner->dataCurrent()) {
                // Maintenance also repairs bindings: a conversation whose binding failed earlier,
                // or whose network has changed, is rebuilt here.
                auto bound = self->ensureChannel(network, token);
                co_await bound;
            }
        };
        auto ran = run(std::move(body), false);
        co_await ran;
    }

    // The immediate, non-waiting half of closing: it hides the conversation, stops conversation
    // and outbox and drops the peer's early ciphertexts. Objects stay in their members until
    // closeDataProjection() has closed them. Calling it twice does no harm here, as close() in
    // fact does.
    void retireData() {
        m_shown.reset();
        if (m_conversation) m_conversation->retire();
        if (m_outbox) m_outbox->retire();
        if (const auto owner = m_owner.lock()) owner->m_shared->early.expirePeer(shared_from_this());
    }
    void retire() {
        // Set first, so checks that run during retireData() already see a retired peer. It is
        // never set back.
        m_retired = true;
        retireData();
    }

    QCoro::Task<void> closeData() {
        retireData();
        auto closed = closeDataProjection();
        co_await closed;
    }

    // Closes the conversation and the outbox, keeping what the closed
    // conversation still owes of a consent recovery.
    QCoro::Task<void> closeDataProjection() {
        // Local copies, because the members may be replaced while the closes are awaited; the
        // resets below then leave newer objects alone.
        const auto conversation = m_conversation;
        const auto outbox = m_outbox;
        std::exception_ptr failure;
        if (conversation) {
            try {
                const auto closed = conversation->close();
                co_await closed;
                retainRecovery(conversation);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (outbox) {
            try {
                const auto closed = outbox->close();
                co_await closed;
            } catch (...) {
                // The outbox is closed even when the conversation failed to, and the first error
                // is the one reported.
                if (!failure) failure = std::current_exception();
            }
        }
        if (m_conversation == conversation) m_conversation.reset();
        if (m_outbox == outbox) m_outbox.reset();
        if (failure) std::rethrow_exception(failure);
    }

    // The full ending of a peer: it is retired, its notice withdrawn from itself and from the
    // shared list, its Noise sessions closed and its data closed last. The retry flag goes to the
    // Noise peer, for a caller that tries again after a failed close.
    QCoro::Task<void> close(bool retry) {
        retire();
        if (m_notice) m_notice->retire();
        if (const auto owner = m_owner.lock()) owner->m_shared->notices.forget(shared_from_this());
        if (m_noise) m_noise->close(retry);
        auto closed = closeData();
        co_await closed;
    }

    // Nothing held: no run, no owned Noise session, no conversation, outbox,
    // kept decision or recorded failure.
    bool idle() const {
        // A recorded failure or a kept decision is enough to hold the place, because dropping the
        // peer would lose it.
        return !m_retired && !m_running && m_noise && !m_noise->hasOwnedSessions() && !m_conversation && !m_outbox &&
               !m_recovery && !m_failure;
    }
    void recordFailure(std::exception_ptr failure) {
        // The first failure stays until a completed binding or forgetFailure() clears it.
        if (!m_failure) m_failure = std::move(failure);
    }
    void forgetFailure() { m_failure = nullptr; }
    const std::shared_ptr<BitchatPrivateConversation>& conversation() const { return m_conversation; }
    const std::shared_ptr<BitchatPrivateOutbox>& outbox() const { return m_outbox; }
    // What screens may show, in contrast to conversation(), which also returns one still being
    // bound. The currency is asked each time, so a lapsed conversation disappears without a
    // separate step.
    std::shared_ptr<BitchatPrivateConversation> view() {
        if (m_retired || !m_shown || !m_shown->current()) return nullptr;
        return m_shown;
    }
    const std::shared_ptr<BitchatNoisePeer>& noise() const { return m_noise; }
    // True during a run, and also between runs while a session is held but no conversation can be
    // shown yet, such as when the answer to a handshake is awaited.
    bool connecting() {
        if (!current()) return false;
        if (m_running) return true;
        return m_noise && m_noise->hasOwnedSessions() && !view();
    }
    std::exception_ptr failure() const { return m_failure; }

    void markInitiated() { m_initiated = true; }
    // A peer the user talks to: the user opened a conversation with it, or
    // accepted its conversation (a later refusal makes it a stranger again),
    // or a decision of the user is still to be stored. An undecided request
    // is a stranger's, as is a peer that only sent handshakes: any made-up
    // peer id can complete a handshake. Only latches are read here, as the
    // Noise budget asks from inside the peer's own checks.
    bool known() const { return !m_retired && (m_initiated || m_recovery || m_accepted); }
    // Reads the conversation's consent into the latch; called where no
    // check of the conversation can be running.
    bool refreshKnown() {
        try {
            const auto held = m_conversation;
            if (!m_retired && held && held->current()) {
                // An undecided state changes nothing, so a peer accepted earlier does not turn
                // into a stranger while a new conversation loads its consent.
                const BitchatConsentState state = held->state();
                if (state == BitchatConsentState::accepted) m_accepted = true;
                if (state == BitchatConsentState::refused) m_accepted = false;
            }
        } catch (...) {
            // The last answer stands.
        }
        return known();
    }

private:
    bool refuse(const char* reason) {
        m_routeRefusal = reason;
        return false;
    }

    // Weak because the generation owns its peers; a strong pointer back would keep both alive for
    // good.
    std::weak_ptr<BitchatPersonaPrivates> m_owner;
    Bytes m_peerId;
    std::string m_peerHex;
    std::shared_ptr<BitchatNoisePeer> m_noise;
    std::shared_ptr<BitchatPrivateConversation> m_conversation;
    // The last conversation whose binding was completed; it follows m_conversation with a delay
    // and is cleared when the data is retired.
    std::shared_ptr<BitchatPrivateConversation> m_shown;
    std::shared_ptr<BitchatPrivateNotice> m_notice;
    std::shared_ptr<BitchatPrivateOutbox> m_outbox;
    // Outlives the conversation it came from and counts towards known(), so a peer with an
    // unstored decision is not dropped as a stranger.
    std::optional<BitchatPrivateConsentRecovery> m_recovery;
    std::optional<std::string> m_recoveryNoise;
    // Compared only; the network generation holds the private generation.
    std::weak_ptr<BitchatDiscoveryGeneration> m_boundNetwork;
    BitchatRouteToken m_boundRoute;
    // The channel on which the own state was last announced; a different channel means that it
    // must be announced again.
    std::shared_ptr<BitchatPeerChannel> m_stateChannel;
    // Written by refuse() and cleared by a route() that passes.
    std::optional<std::string> m_routeRefusal;
    std::exception_ptr m_failure;
    // Result of the latest run. It stays set after the run, so waiting depends on m_running as
    // well.
    std::optional<SharedResult<void>> m_runDone;
    bool m_running = false;
    bool m_retired = false;
    bool m_initiated = false;
    // Kept across re-binding the conversation, when its consent is briefly
    // not loaded.
    bool m_accepted = false;
};

// --- the private generation

BitchatPersonaPrivates::BitchatPersonaPrivates(BitchatPrivateContext context, BitchatPrivateSideOptions options,
                                               std::shared_ptr<BitchatPrivateShared> shared)
    : m_context(std::move(context)),
      m_runtime(*m_context.runtime),
      m_options(std::move(options)),
      m_shared(std::move(shared)),
      m_ownHex(hexEncode(m_context.snapshot->peerId)) {}

BitchatPersonaPrivates::~BitchatPersonaPrivates() = default;

// A failed check is final: when the scope, persona or runtime refuses or throws, the generation
// retires itself with its peers. A later yes from those checks cannot bring it back.
bool BitchatPersonaPrivates::current() {
    if (m_retired) return false;
    try {
        if (asks(m_context.scopeCurrent) && m_context.generation->current() && m_runtime.current()) return true;
    } catch (...) {
    }
    retire();
    return false;
}

// The stricter check: besides the generation itself, the room must be bound and still be the
// runtime's room. It is false while bindData() is at work, as m_dataBound is set last. A refusal
// here does not retire anything.
bool BitchatPersonaPrivates::dataCurrent() {
    if (!current() || !m_dataBound || !m_room || !m_history) return false;
    try {
        return m_room->current() && m_runtime.room() == m_room;
    } catch (...) {
        return false;
    }
}

// Looks the network generation up afresh at each call and stores nothing, so a route can compare
// its captured network with the present one.
std::shared_ptr<BitchatDiscoveryGeneration> BitchatPersonaPrivates::network() {
    if (!current()) return nullptr;
    const auto run = m_runtime.run();
    if (!run || !run->current()) return nullptr;
    const auto network = run->generationOf(m_context.generation);
    if (!network || !network->current()) return nullptr;
    return network;
}

QCoro::Task<void> BitchatPersonaPrivates::bindData(std::shared_ptr<BitchatRoom> room) {
    const auto self = shared_from_this();
    // Binding the same room again is a no-op, so conversations are not torn down for it.
    if (dataCurrent() && m_room == room) co_return;
    auto closed = closeData();
    co_await closed;
    // Closing the old data may take time. The runtime may have moved to another room by now, and
    // then the newer call does the binding.
    if (!current() || !room || !room->current() || m_runtime.room() != room) co_return;
    // Forgets the finished close. Otherwise the next closeData() would join it and leave the new
    // data open.
    m_dataClosing.reset();
    m_room = room;
    // The number means nothing; the new object's address is the epoch. Gates hold the pointer they
    // compare, so its address cannot be reused while they exist.
    m_dataEpoch = std::make_shared<const int>(0);
    const auto epoch = m_dataEpoch;
    const std::weak_ptr<BitchatPersonaPrivates> weak = self;
    // Used in place of dataCurrent(), which is still false at this stage. It checks the epoch, so
    // a retirement during the wait below stops the binding.
    const BitchatGate binding = [weak, epoch, room] {
        const auto generation = weak.lock();
        return generation && generation->current() && generation->m_dataEpoch == epoch && room->current() &&
               generation->m_runtime.room() == room && generation->m_room == room;
    };
    m_outboxRoom = m_options.outboxRoom(room);
    m_history = std::make_shared<BitchatHistoryStore>(m_runtime.mode().account(), binding, m_runtime.database(),
                                                      m_ownHex);
    // Finished before the data counts as bound, so no new outbox starts while waiting parts of
    // other personas are being marked as failed.
    const auto failed = m_history->failOtherPersonaOutbox(binding);
    co_await failed;
    if (!binding()) throw StateError(kDataRetired);
    m_dataBound = true;
}

QCoro::Task<void> BitchatPersonaPrivates::closeData() {
    // Simultaneous callers share one close. The first one retires the data at once, before it
    // waits, so new work is refused even while the closing runs in its task.
    if (!m_dataClosing) {
        const SharedResult<void> done;
        m_dataClosing = done;
        retireData();
        m_tasks.start([self = shared_from_this(), done]() { return closeDataSteps(self, done); }, "private data close");
    }
    const SharedResult<void> closing = *m_dataClosing;
    co_await closing;
}

QCoro::Task<void> BitchatPersonaPrivates::closeDataSteps(std::shared_ptr<BitchatPersonaPrivates> self,
                                                         SharedResult<void> done) {
    std::exception_ptr failure;
    // A copy, because peers can be added or dropped while one of them is being closed.
    const auto peers = self->m_peers;
    for (const auto& [id, peer] : peers) {
        try {
            auto closed = peer->closeData();
            co_await closed;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (self->m_history) {
        try {
            // After the peers, whose conversations and outboxes store through it until they are
            // closed.
            const auto closed = self->m_history->close();
            co_await closed;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    // Cleared even after a failure. The error reaches those who wait, while bindData() can later
    // start from an empty state.
    self->m_history.reset();
    self->m_outboxRoom.reset();
    self->m_room.reset();
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

void BitchatPersonaPrivates::retireData() {
    m_dataBound = false;
    // A new epoch makes each gate that captured the old one refuse, including those held by
    // notices and reads already under way.
    m_dataEpoch = std::make_shared<const int>(0);
    const auto peers = m_peers;
    for (const auto& [id, peer] : peers) peer->retireData();
}

void BitchatPersonaPrivates::retire() {
    // The flag is set before the peers are told, and this return stops the recursion when one of
    // their checks leads back here through current().
    if (m_retired) return;
    m_retired = true;
    retireData();
    const auto peers = m_peers;
    for (const auto& [id, peer] : peers) peer->retire();
}

SharedResult<void> BitchatPersonaPrivates::close(bool retry) {
    // Repeated calls share one result. After a failed close, close(false) still returns that
    // failure, while close(true) starts a new attempt; after a success or during a running close,
    // both return the existing result.
    if (m_closing && (!retry || !m_closeFailed)) return *m_closing;
    const SharedResult<void> done;
    m_closing = done;
    m_closeFailed = false;
    // Takes effect before the task starts, so the generation refuses work from the moment close()
    // is called.
    retire();
    m_tasks.start([self = shared_from_this(), retry, done]() { return closeSteps(self, retry, done); },
                  "private generation close");
    return done;
}

QCoro::Task<void> BitchatPersonaPrivates::closeSteps(std::shared_ptr<BitchatPersonaPrivates> self, bool retry,
                                                     SharedResult<void> done) {
    std::exception_ptr failure;
    const auto peers = self->m_peers;
    for (const auto& [id, peer] : peers) {
        try {
            auto closed = peer->close(retry);
            co_await closed;
            if (self->m_shared->peers > 0) --self->m_shared->peers;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    try {
        auto closed = self->closeData();
        co_await closed;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) {
        // The peers stay in the list, so a retry can go through them again.
        self->m_closeFailed = true;
        done.fail(failure);
        co_return;
    }
    self->m_peers.clear();
    self->pruneEarly();
    done.complete();
}

// The entry for frames from the radio. Frames that are not private packets for this persona end
// quietly, and failures of a packet are logged and not passed to the caller, so one bad packet
// does not disturb the stream.
QCoro::Task<void> BitchatPersonaPrivates::receive(BitchatFrame frame, BitchatGate check) {
    if (!dataCurrent() || !asks(check)) co_return;
    std::optional<BitchatPrivatePacket> packet = BitchatPrivatePacket::tryAccept(frame, m_context.snapshot->peerId);
    if (!packet) co_return;
    // Asked a second time because a peer may be created below, which takes one of the limited
    // places.
    if (!asks(check) || !dataCurrent()) co_return;
    const auto target = peer(packet->sender);
    const auto network = this->network();
    if (!target || !network) co_return;
    const auto self = shared_from_this();
    try {
        auto received = target->receive(packet->type, std::move(packet->payload), network, check);
        co_await received;
    } catch (...) {
        // A peer's own failures are recorded for the screens; a packet that
        // does not open or decode is dropped, as the wire requires.
        qCDebug(lcBitchat) << "Bitchat private packet ended:"
                           << QString::fromStdString(describeException(std::current_exception()));
    }
    self->m_runtime.notify();
}

// Finds or makes the peer object for an id. It returns null for an id that is not 8 bytes, for the
// persona's own id, for a retired entry still being closed, and when no place can be freed.
std::shared_ptr<BitchatPrivatePeer> BitchatPersonaPrivates::peer(ByteView peerId, bool initiated) {
    if (!current() || peerId.size() != 8) return nullptr;
    const std::string hex = hexEncode(peerId);
    if (hex == m_ownHex) return nullptr;
    for (const auto& [id, existing] : m_peers) {
        if (id != hex) continue;
        if (existing->retired() || !current()) return nullptr;
        if (initiated) existing->markInitiated();
        existing->refreshKnown();
        return existing;
    }
    // A new peer is a stranger until the user opens or accepts its
    // conversation: strangers take only their share, and one that finds it
    // full takes the place of the oldest stranger instead of the place of a
    // peer the user talks to.
    const bool full = m_shared->peers >= BitchatPrivateShared::kPeers;
    if ((full || (!initiated && m_shared->strangers() >= BitchatPrivateShared::kStrangerPeers)) &&
        !dropOldestStranger()) {
        return nullptr;
    }
    // Looked at again because the count is shared between generations, while strangers are dropped
    // from this one alone.
    if (m_shared->peers >= BitchatPrivateShared::kPeers) return nullptr;
    auto made = std::make_shared<BitchatPrivatePeer>(weak_from_this(), Bytes(peerId.begin(), peerId.end()));
    // Entered in the list and marked before install(), so that a budget question raised while the
    // Noise peer is made already gets the right answer about this peer.
    m_peers.emplace_back(hex, made);
    ++m_shared->peers;
    if (initiated) made->markInitiated();
    made->install();
    return made;
}

bool BitchatPersonaPrivates::dropOldestStranger() {
    // The peers are kept in the order they were made: the first stranger
    // not in the middle of a run is the oldest that can go now.
    std::shared_ptr<BitchatPrivatePeer> oldest;
    for (const auto& [id, candidate] : m_peers) {
        // Uses refreshKnown() and not known(), so a consent accepted a moment ago protects its
        // peer from being dropped.
        if (candidate->retired() || candidate->running() || candidate->refreshKnown()) continue;
        oldest = candidate;
        break;
    }
    if (!oldest) return false;
    // Retired now, it answers nothing more and its place is free at once;
    // its conversation, outbox and Noise sessions close in the background.
    oldest->retire();
    // Removed at once, so the same id can come back as a new peer while the old object, held by
    // the task below, is still closing.
    std::erase_if(m_peers, [&oldest](const auto& entry) { return entry.second == oldest; });
    if (m_shared->peers > 0) --m_shared->peers;
    m_tasks.start(
        [oldest]() -> QCoro::Task<void> {
            try {
                auto closed = oldest->close(false);
                co_await closed;
            } catch (...) {
                qCDebug(lcBitchat) << "Bitchat dropped stranger did not close:"
                                   << QString::fromStdString(describeException(std::current_exception()));
            }
        },
        "private stranger drop");
    return true;
}

std::size_t BitchatPersonaPrivates::strangerCount() const {
    std::size_t count = 0;
    for (const auto& [id, peer] : m_peers) {
        // Reads the latches alone, without asking a conversation, as this count is taken while
        // other checks may be running.
        if (!peer->retired() && !peer->known()) ++count;
    }
    return count;
}

bool BitchatPersonaPrivates::knows(const std::string& peerHex) const {
    for (const auto& [id, peer] : m_peers) {
        if (id == peerHex && peer->known()) return true;
    }
    return false;
}

std::size_t BitchatPrivateShared::strangers() const {
    std::size_t count = 0;
    for (const auto& weak : generations) {
        // Generations that are gone count nothing; the list may still hold expired entries until
        // the next generation is made.
        if (const auto generation = weak.lock()) count += generation->strangerCount();
    }
    return count;
}

// The budget asks here whether a peer is one the user talks to. A yes from one living generation
// is enough, so a persona change does not turn a contact into a stranger while the old generation
// still exists.
bool BitchatPrivateShared::knows(ByteView peerId) const {
    if (peerId.size() != 8) return false;
    const std::string hex = hexEncode(peerId);
    for (const auto& weak : generations) {
        const auto generation = weak.lock();
        if (generation && generation->knows(hex)) return true;
    }
    return false;
}

QCoro::Task<void> BitchatPersonaPrivates::initiate(std::string peerHex, BitchatGate gesture) {
    // Sixteen lowercase digits are 8 bytes. Uppercase is refused, since peers are looked up by
    // comparing this text.
    static const std::regex kHex("^[0-9a-f]{16}$");
    const auto network = this->network();
    const auto run = m_runtime.run();
    if (!std::regex_match(peerHex, kHex) || !dataCurrent() || !network || !run || !run->visibilityHolds() ||
        !asks(gesture)) {
        throw StateError(kOpeningUnavailable);
    }
    // Safe to dereference, as the pattern has just proved that the text is hex.
    const Bytes peerId = *hexDecode(peerHex);
    const auto self = shared_from_this();
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        // A retired peer blocks its id, because peer() returns null for it. It is therefore closed
        // and removed here, so the user's new opening can start with a fresh object.
        if (it->first != peerHex || !it->second->retired()) continue;
        const auto stale = it->second;
        auto closed = stale->close(true);
        co_await closed;
        if (self->m_shared->peers > 0) --self->m_shared->peers;
        std::erase_if(self->m_peers, [&stale](const auto& entry) { return entry.second == stale; });
        // The wait may have outlasted the data, the network or the user's gesture.
        if (!self->dataCurrent() || !network->current() || !asks(gesture)) throw StateError(kRetryRetired);
        // Necessary after the erase, which has invalidated the iterator; an id has one entry at
        // most.
        break;
    }
    const auto target = self->peer(peerId, true);
    // No place could be found: the known or busy peers hold them.
    if (!target) throw StateError(kReservation);
    auto started = target->initiate(network, gesture);
    co_await started;
}

QCoro::Task<void> BitchatPersonaPrivates::maintain() {
    // Done before the data check, so early ciphertexts expire even while no room is bound.
    pruneEarly();
    if (!dataCurrent()) co_return;
    const auto network = this->network();
    const auto peers = m_peers;
    for (const auto& [id, peer] : peers) {
        // A peer in the middle of a run is left for the next pass, as run() would refuse it
        // anyway.
        if (peer->running() || peer->retired() || !current()) continue;
        peer->refreshKnown();
        const std::weak_ptr<BitchatPersonaPrivates> weak = weak_from_this();
        // One task for each peer, so a slow radio write to one does not hold up the others. The
        // generation is held weakly, the peer strongly.
        m_tasks.start(
            [weak, peer = peer, network]() -> QCoro::Task<void> {
                try {
                    auto maintained = peer->maintain(network);
                    co_await maintained;
                } catch (...) {
                    // Recorded as the peer's failure by its run.
                    co_return;
                }
                const auto self = weak.lock();
                if (!self) co_return;
                auto retired = self->retireIdle(peer);
                co_await retired;
            },
            "private peer maintenance");
    }
}

QCoro::Task<void> BitchatPersonaPrivates::retireIdle(std::shared_ptr<BitchatPrivatePeer> peer) {
    // A peer that holds nothing (no session, conversation, outbox, kept
    // decision or failure to show) gives its place back, so that packets
    // of passing strangers cannot keep the runtime's peers taken.
    if (!peer->idle() || !current()) co_return;
    // Retired before the wait, so a packet that arrives during the close does not start work on a
    // peer about to be removed.
    peer->retire();
    const auto self = shared_from_this();
    try {
        auto closed = peer->close(false);
        co_await closed;
    } catch (...) {
        // The peer stays in the list with its failure and is no longer idle, so later passes leave
        // it alone; a new opening by the user closes it again with retry.
        peer->recordFailure(std::current_exception());
        self->m_runtime.notify();
        co_return;
    }
    if (self->m_shared->peers > 0) --self->m_shared->peers;
    std::erase_if(self->m_peers, [&peer](const auto& entry) { return entry.second == peer; });
    self->m_runtime.notify();
}

// Takes a snapshot of a peer's keys together with a gate that says whether the snapshot still
// holds. An unknown peer gives a result too, without keys, so a caller can rely on the absence for
// as long as the gate holds.
QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> BitchatPersonaPrivates::publicKeys(Bytes peerId) {
    const std::string hex = hexEncode(peerId);
    std::shared_ptr<BitchatPrivatePeer> found;
    for (const auto& [id, peer] : m_peers) {
        if (id == hex) found = peer;
    }
    const auto epoch = m_dataEpoch;
    const auto noise = found ? found->noise() : nullptr;
    const auto channel = noise ? noise->receivingChannel() : nullptr;
    std::optional<BitchatPeerState> state;
    std::optional<Bytes> remote;
    std::uint64_t revision = 0;
    if (channel && channel->current()) {
        state = channel->peerState();
        remote = channel->remoteStatic();
        revision = channel->peerStateRevision();
    }
    const std::weak_ptr<BitchatPersonaPrivates> weak = weak_from_this();
    const BitchatGate gate = [weak, epoch, hex, found, noise, channel, revision] {
        const auto self = weak.lock();
        if (!self || !self->dataCurrent() || self->m_dataEpoch != epoch) return false;
        // The peer is looked up again by id. With no peer at the start, found is null and the gate
        // holds until one appears; a dropped and re-created peer differs by address.
        std::shared_ptr<BitchatPrivatePeer> now;
        for (const auto& [id, peer] : self->m_peers) {
            if (id == hex) now = peer;
        }
        if (now != found) return false;
        if (found && (!found->current() || found->noise() != noise || noise->receivingChannel() != channel)) {
            return false;
        }
        // A new peer state may carry another signing key, so a changed revision ends the snapshot.
        // Without a channel there is nothing more to compare.
        return !channel || (channel->current() && channel->peerStateRevision() == revision);
    };
    std::shared_ptr<BitchatPublicKeys> keys;
    // Both parts are needed: the remote static key is known after the handshake, the signing key
    // once a peer state has arrived.
    if (state && remote) keys = std::make_shared<BitchatPublicKeys>(gate, *remote, state->signingKey());
    co_return std::make_shared<BitchatPublicKeyRead>(std::move(keys), gate);
}

std::shared_ptr<BitchatPrivateConversation> BitchatPersonaPrivates::conversation(const std::string& peerHex) {
    if (!dataCurrent()) return nullptr;
    for (const auto& [id, peer] : m_peers) {
        if (id != peerHex) continue;
        // Uses view(), so a conversation still being bound is reported as absent.
        const auto shown = peer->view();
        if (shown && shown->current()) return shown;
    }
    return nullptr;
}

std::shared_ptr<BitchatPrivateOutbox> BitchatPersonaPrivates::outbox(
    const std::shared_ptr<BitchatPrivateConversation>& conversation) {
    if (!conversation || !dataCurrent() || !conversation->current()) return nullptr;
    for (const auto& [id, peer] : m_peers) {
        // Matches the conversation by identity, so a screen that holds an outdated conversation
        // gets no outbox.
        if (peer->conversation() == conversation && peer->outbox() && peer->outbox()->current()) {
            return peer->outbox();
        }
    }
    return nullptr;
}

bool BitchatPersonaPrivates::connecting(const std::string& peerHex) {
    for (const auto& [id, peer] : m_peers) {
        if (id == peerHex) return peer->connecting();
    }
    return false;
}

std::exception_ptr BitchatPersonaPrivates::failure(const std::string& peerHex) {
    for (const auto& [id, peer] : m_peers) {
        if (id == peerHex) return peer->failure();
    }
    return nullptr;
}

void BitchatPersonaPrivates::forgetFailure(const std::string& peerHex) {
    for (const auto& [id, peer] : m_peers) {
        if (id == peerHex) peer->forgetFailure();
    }
    // Sent even if no peer matched; it lets the screens read the state again.
    m_runtime.notify();
}

std::shared_ptr<BitchatNoisePeer> BitchatPersonaPrivates::noisePeer(const std::string& peerHex) {
    for (const auto& [id, peer] : m_peers) {
        if (id == peerHex) return peer->noise();
    }
    return nullptr;
}

void BitchatPersonaPrivates::pruneEarly() { m_shared->early.prune(m_runtime.transport().now()); }

// Makes the factory that produces a private generation for each persona context. The state shared
// between them is created once here and kept by the returned function, so limits and notices carry
// over when the persona changes.
BitchatPrivateSide bitchatPrivateSide(BitchatPrivateSideOptions options) {
    if (!options.outboxRoom) {
        options.outboxRoom = [](const std::shared_ptr<BitchatRoom>& room) -> std::shared_ptr<BitchatOutboxRoom> {
            const auto binding = std::dynamic_pointer_cast<BitchatPublicRoomBinding>(room);
            // Another kind of room gives null. makeConversation() then returns without building
            // anything, so private conversations stay absent in such a room.
            return binding ? bitchatOutboxRoom(binding->room()) : nullptr;
        };
    }
    auto shared = std::make_shared<BitchatPrivateShared>(options.refreshNotices);
    return [options = std::move(options), shared](BitchatPrivateContext context)
               -> std::shared_ptr<BitchatPrivateGeneration> {
        if (!context.runtime) throw ArgumentError("Original private runtime unavailable");
        // Created with the first context, because the runtime it reads its clock from is not known
        // earlier. Later generations reuse the same budget, so a persona change does not reset
        // what a peer has used up.
        if (!shared->budget) {
            BitchatRuntimeHost* runtime = context.runtime;
            // Held weakly: the shared state holds the budget.
            const std::weak_ptr<BitchatPrivateShared> weakShared = shared;
            shared->budget = std::make_shared<BitchatNoiseBudget>(
                [runtime] { return runtime->transport().now(); }, [runtime] { return runtime->current(); },
                [weakShared](ByteView peerId) {
                    const auto held = weakShared.lock();
                    return held && held->knows(peerId);
                });
        }
        auto made = std::make_shared<BitchatPersonaPrivates>(std::move(context), options, shared);
        // Cleared out before adding, which keeps the list from growing with each persona.
        std::erase_if(shared->generations, [](const auto& weak) { return weak.expired(); });
        shared->generations.push_back(made);
        return made;
    };
}

// --- the runtime's private services

std::shared_ptr<BitchatPersonaPrivates> BitchatPrivateServices::privateGeneration() const {
    // Walks from the runtime through the scope and its cycle to the active persona, and gives null
    // where a link is missing or lapsed. The methods below call it anew each time and so follow a
    // persona change by themselves.
    const auto runtime = m_runtime.lock();
    if (!runtime || !runtime->current()) return nullptr;
    const auto scope = runtime->personaScope();
    if (!scope || !scope->current() || !scope->cycle()) return nullptr;
    const auto active = scope->cycle()->active();
    if (!active) return nullptr;
    return std::dynamic_pointer_cast<BitchatPersonaPrivates>(scope->privateGeneration(active));
}

std::shared_ptr<BitchatPrivateConversation> BitchatPrivateServices::privateConversation(
    const std::string& peerHex) const {
    const auto side = privateGeneration();
    return side ? side->conversation(peerHex) : nullptr;
}

std::shared_ptr<BitchatPrivateOutbox> BitchatPrivateServices::privateOutbox(
    const std::shared_ptr<BitchatPrivateConversation>& conversation) const {
    const auto side = privateGeneration();
    return side ? side->outbox(conversation) : nullptr;
}

bool BitchatPrivateServices::privateConnecting(const std::string& peerHex) const {
    const auto side = privateGeneration();
    return side && side->connecting(peerHex);
}

std::exception_ptr BitchatPrivateServices::privateFailure(const std::string& peerHex) const {
    const auto side = privateGeneration();
    return side ? side->failure(peerHex) : nullptr;
}

QCoro::Task<void> BitchatPrivateServices::startPrivate(std::string peerHex,
                                                       std::shared_ptr<SocialProfileAction> action) const {
    const auto side = privateGeneration();
    // Checked before the gesture is claimed, so a missing persona does not use it up.
    if (!side) throw StateError(kPersonaMissing);
    // A gesture opens one conversation: claimed here, its screen's currency
    // then guards the opening.
    const bool claimed = action && action->claim();
    // A missing action or one already claimed gives a gate that refuses from the start, so
    // initiate() throws instead of opening the conversation twice.
    const BitchatGate gesture = [claimed, action] { return claimed && action->current(); };
    auto started = side->initiate(std::move(peerHex), gesture);
    co_await started;
}

BitchatGate BitchatPrivateServices::capturePrivateRead() const {
    const auto side = privateGeneration();
    // Returns a gate that refuses instead of an empty one, so the caller can ask it without a
    // check.
    if (!side || !side->dataCurrent()) return [] { return false; };
    const std::weak_ptr<BitchatPersonaPrivates> captured = side;
    const auto epoch = side->dataEpoch();
    // Makes the refusal permanent. If the same generation became active again later, a screen that
    // had seen the gate lapse would still be refused and must capture a new one. The flag is
    // shared, so copies of the gate lapse together.
    auto lapsed = std::make_shared<bool>(false);
    const auto services = *this;
    return [services, captured, epoch, lapsed] {
        if (*lapsed) return false;
        const auto held = captured.lock();
        // The epoch catches what the generation's identity misses: data closed and bound again
        // under the same persona.
        const bool holds = held && services.privateGeneration() == held && held->dataCurrent() &&
                           held->dataEpoch() == epoch;
        if (!holds) *lapsed = true;
        return holds;
    };
}

QCoro::Task<BitchatHistoryPage> BitchatPrivateServices::privateThreads(std::optional<std::int64_t> beforeSequence,
                                                                       BitchatGate read) const {
    const auto side = privateGeneration();
    if (!side || !side->dataCurrent()) throw BitchatHistoryRetired("privateThreads", "owner");
    const std::weak_ptr<BitchatPersonaPrivates> weak = side;
    const auto history = side->history();
    // The gate is asked by the history during the read, and the generation is held weakly, so a
    // slow page does not delay its end.
    const auto page = history->privateThreads(beforeSequence, [weak, read] {
        const auto held = weak.lock();
        return held && held->dataCurrent() && asks(read);
    });
    co_return co_await page;
}

QCoro::Task<BitchatHistoryPage> BitchatPrivateServices::privateThreadPage(std::optional<std::int64_t> beforeSequence,
                                                                          BitchatGate read, std::string persona,
                                                                          std::string noise) const {
    const auto side = privateGeneration();
    // Thrown before any query; the name in the error tells which read was refused.
    if (!side || !side->dataCurrent()) throw BitchatHistoryRetired("privateThreadPage", "owner");
    const std::weak_ptr<BitchatPersonaPrivates> weak = side;
    const auto history = side->history();
    const auto page = history->privateThreadPage(
        beforeSequence,
        [weak, read] {
            const auto held = weak.lock();
            return held && held->dataCurrent() && asks(read);
        },
        std::move(persona), std::move(noise));
    co_return co_await page;
}

QCoro::Task<std::optional<BitchatStoredImage>> BitchatPrivateServices::privateImage(BitchatMediaKey key,
                                                                                   BitchatGate read) const {
    if (key.scope != BitchatMediaScope::privateScope) throw ArgumentError(kPrivateMediaOnly);
    const auto side = privateGeneration();
    if (!side || !side->dataCurrent()) throw BitchatHistoryRetired("privateImage", "owner");
    const BitchatGate images = side->mode().images;
    // The permission for images is checked before the history is touched, and its refusal is
    // reported as "purpose", apart from "owner" for missing data.
    if (!asks(images)) throw BitchatHistoryRetired("privateImage", "purpose");
    const std::weak_ptr<BitchatPersonaPrivates> weak = side;
    const auto history = side->history();
    const auto reading = BitchatImageHistory::readImage(*history, std::move(key), [weak, images, read] {
        const auto held = weak.lock();
        // The image permission is asked on both sides of the caller's check, which may run code
        // that takes it away.
        return held && held->dataCurrent() && asks(images) && asks(read) && asks(images);
    });
    co_return co_await reading;
}

QCoro::Task<std::optional<BitchatStoredVoice>> BitchatPrivateServices::privateVoice(BitchatMediaKey key,
                                                                                   BitchatGate read) const {
    // A wrong scope is a mistake of the caller and is reported as such, before it is asked whether
    // data is available.
    if (key.scope != BitchatMediaScope::privateScope) throw ArgumentError(kPrivateMediaOnly);
    const auto side = privateGeneration();
    if (!side || !side->dataCurrent()) throw BitchatHistoryRetired("privateVoice", "owner");
    const std::weak_ptr<BitchatPersonaPrivates> weak = side;
    const auto history = side->history();
    const auto reading = BitchatMediaHistory::readVoice(*history, std::move(key), [weak, read] {
        // Voice notes do not depend on the image permission, so the data and the caller's check
        // decide alone.
        const auto held = weak.lock();
        return held && held->dataCurrent() && asks(read);
    });
    co_return co_await reading;
}

std::vector<std::shared_ptr<BitchatPrivateNotice>> BitchatPrivateServices::privateNotices() const {
    const auto side = privateGeneration();
    // The list is kept in the state shared by generations, but it is reached through the active
    // one: without it the result is empty.
    return side ? side->shared()->notices.current() : std::vector<std::shared_ptr<BitchatPrivateNotice>>{};
}

void BitchatPrivateServices::forgetPrivateFailure(const std::string& peerHex) const {
    if (const auto side = privateGeneration()) side->forgetFailure(peerHex);
}

void BitchatPrivateServices::withdrawPrivateNotices(const std::string& noise) const {
    // The argument is the peer's key fingerprint, which notices carry in their noise field, and
    // not the short peer id used by most calls here.
    if (const auto side = privateGeneration()) side->shared()->notices.withdraw(noise);
}

}  // namespace ulvox::bitchat
