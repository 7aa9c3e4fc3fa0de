// LanTransport: hosting, connecting, the pause and the tear-down.
#include "ulvox_transport/lan/lan_transport.h"

#include <exception>
#include <utility>
#include <vector>

#include <QString>
#include <QWebSocket>
#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/lan_address_policy.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvox_transport/lan/fixed_group_lan_purpose.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_transport/lan/lan_attachment.h"
#include "ulvox_transport/lan/lan_close_all.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_transport_state.h"
#include "ulvox_transport/link/web_socket_limits.h"

namespace ulvox {
namespace {

constexpr const char* kLocalHostingUnavailable = "Local hosting unavailable";
constexpr const char* kLocalConnectionUnavailable = "Local connection unavailable";
constexpr const char* kAddressExample = "Use an address such as 192.168.1.10:45821";

// Counts an outgoing connection being opened, however the opening ends.
class LanOutboundCount {
public:
    // The counter is kept by reference, so it must outlive this object. In Impl::open the object
    // lives in the coroutine frame, so the count drops again on a normal return, on a throw and
    // when the frame is destroyed early.
    explicit LanOutboundCount(int& count) : m_count(count) { ++m_count; }
    // A copy would lower the counter a second time for a single raise, so copying is ruled out.
    LanOutboundCount(const LanOutboundCount&) = delete;
    LanOutboundCount& operator=(const LanOutboundCount&) = delete;
    ~LanOutboundCount() { --m_count; }

private:
    int& m_count;
};

// Gives the content callback in startHost something awaitable to return once the transport is
// gone, with the same type as the real answer.
QCoro::Task<std::optional<LanContent>> noLanContent() { co_return std::nullopt; }

// Starts a listener the transport holds already: a start that fails, or a
// host no longer current once started, closes the host and raises the
// start's failure; the close's own failure is only logged, after
// `closeFailed`.
template <typename Host>
QCoro::Task<void> lanTransportStartOrClose(std::shared_ptr<Host> hosted, std::function<SharedResult<void>()> start,
                                           std::function<bool()> current, const char* retired,
                                           const char* closeFailed) {
    // A co_await is not allowed inside a catch block. The failure is therefore stored here, and
    // the close that must be awaited runs after the handler has ended.
    std::exception_ptr failure;
    try {
        auto started = start();
        co_await started;
        // Asked only after the start has finished, because the owner may have withdrawn the host
        // while the start was suspended. A listener that did start is then closed below, and the
        // caller gets `retired` as the reason.
        if (!current()) throw StateError(retired);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            auto hostClose = hosted->close();
            co_await hostClose;
        } catch (const std::exception& error) {
            qCDebug(lcLan) << closeFailed << error.what();
        }
        std::rethrow_exception(failure);
    }
}

}  // namespace

// Moves a closed session from `sessions` to `closing`, and lets it go when its close has finished.
// Any state but pairing ends its place in `pairingSessions`; only closed goes further. A second
// closed report finds no entry in `sessions` and returns, so the tear-down runs once per entry.
void LanTransport::Impl::onSessionState(SecureSession* session, SessionState state) {
    if (state != SessionState::pairing) pairingSessions.erase(session);
    if (state != SessionState::closed) return;
    const auto found = sessions.find(session);
    if (found == sessions.end()) return;
    // Taken before the erase, which invalidates `found`; the steps below still need the prefix,
    // the invitation host and the channel.
    auto entry = found->second;
    sessions.erase(found);
    inboundSessions.erase(session);
    sessionSources.erase(session);
    if (entry->prefix) entry->prefix->cancel();
    auto closingResult = session->close();
    // While the entry sits in `closing`, hasConnections() stays true and dispose() can wait for
    // the same result. The session pointer serves as the key, and the entry is stored beside the
    // result so that it lasts until the close is over.
    closing[session] = {closingResult, entry};
    if (const auto invitation = entry->invitationHost.lock()) invitation->dropClaim(session);
    if (auto channel = entry->invitationChannel) {
        // Held weakly so that waiting for the channel does not keep the invitation host alive. If
        // the host has gone in the meantime, there is no channel list left to update.
        std::weak_ptr<LanInvitationHost> weakHost = entry->invitationHost;
        auto channelClosed = channel->close();
        tasks.start(
            [this, channelClosed, channel, weakHost]() -> QCoro::Task<void> {
                try {
                    co_await channelClosed.wait(tasks.token());
                } catch (const OperationCancelled&) {
                    co_return;
                } catch (const std::exception& error) {
                    qCDebug(lcLan) << "invitation channel close failed:" << error.what();
                }
                // Reached after a failed close too, since that handler only logs. The host drops
                // the channel either way; only a cancelled wait skips this.
                if (const auto invitation = weakHost.lock()) invitation->dropChannel(channel);
            },
            "LAN invitation channel close");
    }
    tasks.start(
        [this, session, closingResult]() -> QCoro::Task<void> {
            try {
                co_await closingResult.wait(tasks.token());
            } catch (const OperationCancelled&) {
                // The transport is going: its sessions go with it.
                co_return;
            } catch (const std::exception& error) {
                qCDebug(lcLan) << "session close failed:" << error.what();
            }
            const auto kept = closing.find(session);
            // Another path may have removed the entry, or stored a newer one under the same key,
            // while this task waited. Comparing the close results makes sure the task erases only
            // the entry it was started for.
            if (kept == closing.end() || !kept->second.first.sameAs(closingResult)) co_return;
            // The session goes from the event loop, outside its own signals.
            auto gone = std::move(kept->second.second);
            closing.erase(kept);
            // The queued function does nothing itself; its capture is the point. The local copy
            // goes when this coroutine ends, while the captured one lasts until the event loop has
            // run the call.
            QMetaObject::invokeMethod(&q, [gone] {}, Qt::QueuedConnection);
        },
        "LAN session close");
}

// Only the identity is checked here. currentAlias must be callable, because contentFor and
// fixedGroupPurpose call it without testing for an empty function, but it may return null when
// there is no alias.
LanTransport::LanTransport(TimerFactory& timers, std::function<bool()> canConnect,
                           std::shared_ptr<const MeshIdentity> identity, std::function<bool()> inPersonAdditionActive,
                           std::function<PeerProfile()> localProfile,
                           std::function<std::shared_ptr<const MeshIdentity>()> currentAlias,
                           std::function<PeerProfile()> publicProfile, LanTransportOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, timers)) {
    if (!identity) throw ArgumentError("Missing LAN identity");
    d->canConnect = std::move(canConnect);
    d->identity = std::move(identity);
    d->inPersonAdditionActive = std::move(inPersonAdditionActive);
    d->localProfile = std::move(localProfile);
    d->currentAlias = std::move(currentAlias);
    d->publicProfile = std::move(publicProfile);
    d->options = std::move(options);
    if (!d->options.clock) {
        // The clock is shared because std::function copies its target: every copy of options.clock
        // then reads the same ProtocolClock instead of one of its own.
        auto clock = std::make_shared<ProtocolClock>(makeProtocolClock(timers));
        d->options.clock = [clock] { return clock->now(); };
    }
}

// Does not wait for any close; dispose() does that and has to be awaited beforehand if an orderly
// end matters. Cancelling the tasks makes waits on tasks.token() end with OperationCancelled,
// which the handlers in this class treat as a reason to stop.
LanTransport::~LanTransport() {
    d->disposed = true;
    d->tasks.cancel();
}

QCoro::Task<void> LanTransport::Impl::startHost(LanContentCallback content, std::uint16_t port) {
    // Fixed for the life of this listener and handed to each socket it accepts. stopHosting()
    // raises the counter, so if this listener started at 4, its late sockets still carry 4 while
    // the transport is at 5, and fixedGroupPurpose refuses them.
    const auto generation = fixedGroupGeneration;
    LanHostOptions hostOptions;
    hostOptions.port = port;
    hostOptions.interfaceAddresses = options.interfaceAddresses;
    hostOptions.listLoopbackAliases = options.listLoopbackAliases;
    QPointer<LanTransport> self(&q);
    // The listener's callbacks can run after the transport is gone, so they hold a QPointer and
    // test it before touching any state. The link moves into the task, which owns it from then on.
    hostOptions.onSocket = [self, generation](std::unique_ptr<WebSocketFrameLink> link, std::string remote) {
        if (!self) return;
        auto* state = self->d.get();
        state->tasks.start(
            [state, generation, link = std::move(link), remote = std::move(remote)]() mutable {
                return state->attachIncoming(std::move(link), std::move(remote), generation);
            },
            "LAN connection");
    };
    // The callback is kept twice: this copy serves hostedContent(), and the one moved below serves
    // requests that reach the listener.
    hostContent = content;
    hostOptions.content = [self, content = std::move(content)](QUrl uri) {
        return self ? self->d->contentFor(std::move(uri), content) : noLanContent();
    };
    auto starting = LanHost::start(timers, std::move(hostOptions));
    // Assigned only when the start succeeds. After a failure `host` stays null, so a later
    // LanTransport::host() call tries to start again.
    host = co_await std::move(starting);
}

// A refused connection is an ordinary outcome here: it is logged and swallowed, so the task ends
// normally and the listener goes on serving others.
QCoro::Task<void> LanTransport::Impl::attachIncoming(std::unique_ptr<WebSocketFrameLink> link, std::string source,
                                                     std::int64_t generation) {
    LanAttachOptions attachOptions;
    attachOptions.source = std::move(source);
    attachOptions.fixedGroupGeneration = generation;
    try {
        auto attaching = LanAttachment::attach(*this, std::move(link), std::move(attachOptions));
        co_await std::move(attaching);
    } catch (const OperationCancelled&) {
        // The transport is going: the connection goes with it.
    } catch (const std::exception& error) {
        qCInfo(lcLan) << "incoming connection refused:" << error.what();
    }
}

// Answers the discovery path itself and passes other paths to the callback. Without a callback, or
// while hosting is not allowed, the answer is nullopt. hostedContent() uses the same route, so
// both callers get the same rules.
QCoro::Task<std::optional<LanContent>> LanTransport::Impl::contentFor(QUrl uri, LanContentCallback content) {
    if (!canHost()) co_return std::nullopt;
    if (uri.path() == QLatin1String(kDiscoveryPath)) {
        const auto alias = currentAlias();
        // The alias is read for each request, so a changed alias shows in the next reply. With no
        // alias the reply is still sent, with an empty id.
        const auto json = toJsonText(Value(ValueMap{{"id", alias ? alias->id() : std::string()}}));
        co_return LanContent{Bytes(json.begin(), json.end()), "application/json"};
    }
    if (!content) co_return std::nullopt;
    auto asking = content(std::move(uri));
    auto answer = co_await std::move(asking);
    // Hosting may have been stopped or paused while the callback was working, so the permission is
    // asked again and a finished answer is dropped if it no longer holds.
    if (!canHost()) co_return std::nullopt;
    co_return answer;
}

QCoro::Task<std::optional<LanContent>> LanTransport::hostedContent(QUrl uri) {
    auto asking = d->contentFor(std::move(uri), d->hostContent);
    auto answer = co_await std::move(asking);
    co_return answer;
}

// The callback and port matter only to a call that starts the listener. If one already runs on
// port 45821, a call asking for 45900 leaves it alone and returns the addresses of the running
// one.
QCoro::Task<std::vector<std::string>> LanTransport::host(LanContentCallback content, std::uint16_t port) {
    if (!d->canHost()) throw StateError(kLocalHostingUnavailable);
    if (!d->host) {
        auto starting = d->hostStart.run([this, content = std::move(content), port]() mutable {
            return d->startHost(std::move(content), port);
        });
        co_await starting;
    }
    // The start was awaited, so hosting may have been forbidden or the listener taken down since
    // the first test. Without this second test, `host` could be null in the next line.
    if (!d->canHost() || !d->host) throw StateError(kLocalHostingUnavailable);
    auto listing = d->host->addresses();
    auto addresses = co_await std::move(listing);
    co_return addresses;
}

QCoro::Task<void> LanTransport::Impl::stopHosting() {
    // Raised before the first co_await, so fixed group admissions made under the old number
    // already fail while the closing below is still going on.
    ++fixedGroupGeneration;
    // A start still under way would set `host` after this function had looked at it, and leave a
    // listener open. It is therefore awaited first. If it fails there is no listener to close, so
    // the error is only logged; a cancelled wait leaves at once.
    if (auto pending = hostStart.current()) {
        try {
            co_await pending->wait(tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcLan) << "host start failed before it stopped:" << error.what();
        }
    }
    LanCloseAll steps;
    auto closingHost = steps.run([this]() -> QCoro::Task<void> {
        // Moved out before the close is awaited, so port(), loopbackAddress() and lanHost() report
        // no listener while it is shutting down.
        auto stopped = std::move(host);
        if (!stopped) co_return;
        auto closed = stopped->close();
        co_await closed;
    });
    co_await std::move(closingHost);
    auto closingInvitation = steps.run([this]() -> QCoro::Task<void> {
        // This local copy keeps the invitation host alive until its close has finished, even if
        // the member is reset in the meantime. The live video step below does the same.
        const auto invitation = invitationHost;
        if (!invitation) co_return;
        auto closed = invitation->close();
        co_await closed;
    });
    co_await std::move(closingInvitation);
    auto closingVideo = steps.run([this]() -> QCoro::Task<void> {
        const auto video = liveVideoHost;
        if (!video) co_return;
        auto closed = video->close();
        co_await closed;
    });
    co_await std::move(closingVideo);
    // The peers are copied out first because each close is awaited. An entry may leave
    // `fixedGroupPeers` during that time, which would break a loop running over the map itself.
    std::vector<std::shared_ptr<LanFixedGroupPeer>> peers;
    for (const auto& [key, peer] : fixedGroupPeers) peers.push_back(peer);
    for (const auto& peer : peers) {
        auto closingPeer = steps.run([peer]() -> QCoro::Task<void> {
            auto closed = peer->close();
            co_await closed;
        });
        co_await std::move(closingPeer);
    }
    steps.finish();
}

// A slot is the combination of route epoch, remote alias and direction. Two pairings with the same
// route and remote do not collide when one side initiates in the first and answers in the second.
bool LanTransport::Impl::fixedGroupSlotInUse(const FixedGroupLanPurpose& pairing) const {
    const auto route = pairing.routeEpochId();
    const auto remote = pairing.remoteAliasProfile().id;
    for (const auto& [key, peer] : fixedGroupPeers) {
        const auto& held = *peer->pairing();
        if (held.routeEpochId() == route && held.remoteAliasProfile().id == remote &&
            held.initiator() == pairing.initiator()) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<LanFixedGroupPeer> LanTransport::Impl::reserveFixedGroup(
    std::unique_ptr<WebSocketFrameLink> socket, std::shared_ptr<FixedGroupLanPurpose> pairing,
    std::int64_t generation, std::chrono::milliseconds handshakeTimeout, std::unique_ptr<LanPrefix> prefix,
    std::optional<std::string> source) {
    // The function does not suspend between this test and the insertion below, so no other
    // coroutine can take the slot in between. connectFixedGroup tests earlier as well, before it
    // creates a socket.
    if (fixedGroupSlotInUse(*pairing)) throw StateError(LanFixedGroupPeer::kUnavailable);
    std::shared_ptr<LanFixedGroupPeer> peer(new LanFixedGroupPeer(q, std::move(socket), std::move(pairing), generation,
                                                                  std::move(source), std::move(prefix)));
    // Registered before begin(), so the peer already occupies its slot and is found by
    // stopHosting() when its handshake starts.
    fixedGroupPeers[peer.get()] = peer;
    peer->begin(handshakeTimeout);
    return peer;
}

// Turns a rendezvous value sent by the other side into an admitted pairing, or throws. A malformed
// or outdated request gives FormatError; a pairing that is refused or does not fit the request
// gives StateError.
std::shared_ptr<FixedGroupLanPurpose> LanTransport::Impl::fixedGroupPurpose(const Value& rendezvous,
                                                                                 const Bytes& hash,
                                                                                 std::int64_t generation) {
    const auto* map = rendezvous.map();
    // Yields null when the value is not a map, when the key is missing and when the entry is not
    // text, so the single shape test below covers all three cases.
    const auto text = [map](const char* key) -> const std::string* {
        const auto* value = map ? map->find(key) : nullptr;
        return value ? value->text() : nullptr;
    };
    const auto* from = text("from");
    const auto* to = text("to");
    const auto* selector = text("selector");
    const bool lowerHex = from && from->size() == 64 &&
                          from->find_first_not_of("0123456789abcdef") == std::string::npos;
    // `from` must be 64 lowercase hex digits, so 64 digits with one capital A are refused. `to`
    // needs no such test: purposeCurrent compares it with the id of the current alias. The
    // pointers are dereferenced below only after this has held.
    const bool shaped = map && hash.size() == 32 && lowerHex && to && *to != *from && selector && selector->size() == 24;
    QPointer<LanTransport> self(&q);
    // Handed on to admitFixedGroup and may be asked long after this call, so it copies `to` and
    // guards the transport. It turns false once the transport is gone, the generation has moved
    // on, or the alias has changed.
    std::function<bool()> purposeCurrent = [self, generation, to = to ? *to : std::string()] {
        if (!self) return false;
        const auto& state = *self->d;
        const auto alias = state.currentAlias();
        return state.canHostInvitation(nullptr) && state.fixedGroupGeneration == generation && alias &&
               alias->id() == to;
    };
    if (!shaped || !purposeCurrent() || !options.onFixedGroupPeer || !options.admitFixedGroup) {
        throw FormatError("Invalid local group admission");
    }
    auto pairing = options.admitFixedGroup(*from, *to, *selector, base64UrlEncode(hash, true), purposeCurrent);
    // The callback's answer is compared with the request instead of being taken as it is. This
    // side must be the answering one, the pairing must be limited to LAN aliases, and both ids
    // must match `from` and `to`.
    if (!pairing || pairing->initiator() || !pairing->lanAliasOnly() || pairing->remoteAliasProfile().id != *from ||
        pairing->localAliasProfile().id != *to || !pairing->current()) {
        throw StateError(LanFixedGroupPeer::kUnavailable);
    }
    return pairing;
}

std::shared_ptr<LanFixedGroupPeer> LanTransport::connectFixedGroup(QUrl uri,
                                                                   std::shared_ptr<FixedGroupLanPurpose> pairing) {
    bool allowed = false;
    try {
        const auto host = uri.host().toStdString();
        // The null test comes first because later terms dereference the pairing. Comparing with
        // parseAddress() demands a URI already in its final form, so one with a different path is
        // refused, not rewritten. With maxSessions at 8, seven reservations still pass and eight
        // do not.
        allowed = pairing && uri.scheme() == QStringLiteral("ws") && isPrivateLanAddress(host) &&
                  parseAddress(uri.toString().toStdString()) == uri && pairing->initiator() &&
                  pairing->lanAliasOnly() && pairing->current() && d->canHostInvitation(nullptr) &&
                  d->sessionReservations() < d->options.maxSessions && !d->fixedGroupSlotInUse(*pairing) &&
                  d->options.onFixedGroupPeer;
    } catch (const FormatError&) {
        allowed = false;
    }
    if (!allowed) throw StateError(LanFixedGroupPeer::kUnavailable);
    auto* socket = new QWebSocket();
    // The size limit and the link are both in place before open(), so they apply from the first
    // frame.
    limitWebSocket(*socket, kLanLargestMessage);
    auto link = std::make_unique<WebSocketFrameLink>(socket, nullptr, kLanLargestMessage);
    socket->open(uri);
    // Returns while the socket may still be connecting. The caller gets a reserved peer, not a
    // finished connection, and the peer has kAdmissionTime for its handshake.
    return d->reserveFixedGroup(std::move(link), std::move(pairing), d->fixedGroupGeneration, kAdmissionTime, nullptr,
                                std::nullopt);
}

std::size_t LanTransport::fixedGroupPeerCount() const { return d->fixedGroupPeers.size(); }

std::shared_ptr<LanLiveVideoPeer> LanTransport::Impl::reserveVideoPeer(
    std::unique_ptr<WebSocketFrameLink> socket, std::string liveVideoId, bool group, LiveVideoAdmission admission,
    std::function<bool()> ownerCurrent, std::shared_ptr<const MeshIdentity> alias, std::optional<std::string> source) {
    std::shared_ptr<LanLiveVideoPeer> peer(new LanLiveVideoPeer(q, std::move(socket), std::move(liveVideoId), group,
                                                                std::move(admission), std::move(ownerCurrent),
                                                                std::move(alias), std::move(source)));
    // Entered before begin(), so from its first step the peer counts in hasConnections() and
    // dispose() can find it.
    liveVideoPeers[peer.get()] = peer;
    peer->begin();
    return peer;
}

// Runs one live video listener at a time and returns it once started. The path is built first only
// for its check: an invalid ID throws FormatError before anything is stored.
QCoro::Task<std::shared_ptr<LanLiveVideoHost>> LanTransport::hostLiveVideo(
    std::function<bool(const std::string&)> admission, std::shared_ptr<const MeshIdentity> alias,
    std::string liveVideoId, std::function<bool()> current, bool group) {
    (void)liveVideoPath(liveVideoId);
    if (!d->videoAliasCurrent(alias) || d->liveVideoHost || !current || !current()) {
        throw StateError("Live video listener unavailable");
    }
    std::shared_ptr<LanLiveVideoHost> hosted(
        new LanLiveVideoHost(*this, std::move(liveVideoId), std::move(alias), std::move(admission), std::move(current), group));
    // Stored before the start is awaited. A second call made during the start is then refused, and
    // stopHosting() can find and close a listener that is still starting.
    d->liveVideoHost = hosted;
    auto starting = lanTransportStartOrClose(
        hosted,
        [hosted] {
            // The start is turned into a shared result because two sides need it: the host keeps
            // one copy in m_start, and lanTransportStartOrClose awaits the other.
            auto start = SharedResult<void>::fromTask(hosted->start());
            hosted->m_start = start;
            return start;
        },
        [hosted] { return hosted->current(); }, LanLiveVideoHost::kListenerRetired,
        "live video host close after a failed start failed:");
    co_await std::move(starting);
    co_return hosted;
}

std::shared_ptr<LanLiveVideoPeer> LanTransport::connectLiveVideo(const std::string& address,
                                                                 std::shared_ptr<const MeshIdentity> alias,
                                                                 const std::string& liveVideoId,
                                                                 std::function<bool()> current,
                                                                 const std::string& expectedRemoteAlias, bool group) {
    // The address must belong to this very live video ID, otherwise it is a FormatError.
    // Conditions that can change with time, such as the alias or the number of reservations, give
    // StateError instead.
    if (!LiveVideoLanNotice::matchesAddress(address, liveVideoId)) throw FormatError("Invalid live video LAN address");
    if (!d->videoAliasCurrent(alias) || d->sessionReservations() >= d->options.maxSessions || !current || !current()) {
        throw StateError("Live video connection unavailable");
    }
    auto* socket = new QWebSocket();
    limitWebSocket(*socket, kLanLargestMessage);
    auto link = std::make_unique<WebSocketFrameLink>(socket, nullptr, kLanLargestMessage);
    socket->open(QUrl(QString::fromStdString(address)));
    QPointer<LanTransport> self(this);
    // Asked by the peer after this function has returned, so it holds its own copies of the alias
    // and the callback. The transport guard comes first, which keeps `d` from being touched once
    // the transport is gone.
    auto ownerCurrent = [self, alias, current] { return self && self->d->videoAliasCurrent(alias) && current(); };
    // An outgoing connection knows whom it expects, so exactly one remote alias is admitted.
    auto admission = [expectedRemoteAlias](const std::string& remote) { return remote == expectedRemoteAlias; };
    return d->reserveVideoPeer(std::move(link), liveVideoId, group, std::move(admission), std::move(ownerCurrent),
                               std::move(alias), std::nullopt);
}

std::size_t LanTransport::liveVideoPeerCount() const { return d->liveVideoPeers.size(); }

// `owner` is null for an ordinary invitation and the pause token for one hosted during a temporary
// network pause. It is stored with the host, so that releasing the pause can tell whether the open
// invitation belongs to it.
QCoro::Task<std::shared_ptr<LanInvitationHost>> LanTransport::Impl::hostInvitation(
    std::shared_ptr<AppInvitation> invitation, LanInvitationHostOptions hostOptions, std::shared_ptr<const int> owner) {
    bool possible = false;
    // A check that throws counts as a refusal: it is logged, `possible` stays false, and the
    // caller sees the same StateError as for a plain no.
    try {
        possible = invitation && canHostInvitation(owner) && !invitationHost && inPersonAdditionActive &&
                   inPersonAdditionActive() && invitation->available();
    } catch (const std::exception& error) {
        qCDebug(lcLan) << "invitation check failed:" << error.what();
    }
    if (!possible) throw StateError("Local invitation unavailable");
    auto hosted = std::make_shared<LanInvitationHost>(q, invitation, owner, std::move(hostOptions.httpCurrent));
    invitationHost = hosted;
    auto starting = lanTransportStartOrClose(
        hosted,
        [hosted, &hostOptions] {
            // The options are captured by reference and moved from, so this function may run only
            // once. The reference holds because lanTransportStartOrClose is awaited while this
            // coroutine's frame, with its parameters, still exists.
            auto start = SharedResult<void>::fromTask(hosted->start(std::move(hostOptions.content),
                                                                    std::move(hostOptions.streamContent),
                                                                    std::move(hostOptions.bindAddresses)));
            hosted->setPendingStart(start);
            return start;
        },
        [hosted] { return hosted->httpCurrent(); }, LanInvitationHost::kLocalInvitationEnded,
        "invitation host close after a failed start failed:");
    co_await std::move(starting);
    co_return hosted;
}

QCoro::Task<std::shared_ptr<LanInvitationHost>> LanTransport::hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                                            LanInvitationHostOptions options) {
    auto hosting = d->hostInvitation(std::move(invitation), std::move(options), nullptr);
    auto hosted = co_await std::move(hosting);
    co_return hosted;
}

QCoro::Task<void> LanTransport::closeInvitation(std::shared_ptr<AppInvitation> invitation) {
    if (!invitation) co_return;
    // Retired even when it is not being hosted. The listener is closed only if it serves this same
    // invitation, so ending an old one does not disturb a newer one.
    invitation->retire();
    const auto hosted = d->invitationHost;
    if (!hosted || hosted->invitation() != invitation) co_return;
    auto closing = hosted->close();
    co_await closing;
}

std::shared_ptr<LanInvitationHost> LanTransport::invitationHost() const { return d->invitationHost; }

QCoro::Task<void> LanTransport::stopHosting() {
    auto stopping = d->stopHosting();
    co_await std::move(stopping);
}

QUrl LanTransport::parseAddress(const std::string& address) {
    auto text = QString::fromStdString(address).trimmed();
    // Without a scheme in front, the text would not be read as host and port: in "localhost:45821"
    // the part before the colon would count as the scheme.
    if (!text.contains(QStringLiteral("://"))) text.prepend(QStringLiteral("ws://"));
    QUrl url(text, QUrl::StrictMode);
    const auto scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("http")) url.setScheme(QStringLiteral("ws"));
    if (scheme == QStringLiteral("https")) url.setScheme(QStringLiteral("wss"));
    const auto finalScheme = url.scheme();
    if (!url.isValid() || (finalScheme != QStringLiteral("ws") && finalScheme != QStringLiteral("wss")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        throw FormatError(kAddressExample);
    }
    url.setPath(QLatin1String(LanHost::kDefaultPath));
    return url;
}

std::string LanTransport::liveVideoPath(const std::string& liveVideoId) {
    if (!InventoryIds::isValid(liveVideoId)) throw FormatError("Invalid live video ID");
    return std::string(LanHost::kDefaultPath) + "/" + liveVideoId;
}

QCoro::Task<QPointer<SecureSession>> LanTransport::connect(std::string address, LanConnectOptions options) {
    // This is a coroutine, so this error and a FormatError from parseAddress reach the caller when
    // the task is awaited, not at the call.
    if (!d->canHost()) throw StateError(kLocalConnectionUnavailable);
    auto opening = d->open(parseAddress(address), std::move(options), std::nullopt, {});
    auto session = co_await std::move(opening);
    co_return session;
}

QCoro::Task<QPointer<SecureSession>> LanTransport::connectInvitation(LanInvitationLink link,
                                                                    std::function<bool()> stillWanted) {
    // The first time either check fails, the invitation stays ended.
    auto latched = std::make_shared<bool>(false);
    QPointer<LanTransport> self(this);
    // The flag is shared by all copies of this function, so a wish that turns false and then true
    // again does not revive the invitation for any of them. A check that throws also sets the
    // flag.
    std::function<bool()> invitationCurrent = [latched, self, stillWanted = std::move(stillWanted)] {
        if (*latched) return false;
        bool current = false;
        try {
            current = stillWanted && stillWanted() && self && self->d->inPersonAdditionActive &&
                      self->d->inPersonAdditionActive();
        } catch (const std::exception& error) {
            qCDebug(lcLan) << "invitation check failed:" << error.what();
        }
        if (!current) *latched = true;
        return current;
    };
    LanConnectOptions options;
    options.requestedByUser = true;
    // Copied out before the call below moves `link`. Reading it in the same argument list could
    // find the link already moved from, as the order of evaluation is not fixed.
    auto uri = link.socketAddress;
    auto opening = d->open(std::move(uri), std::move(options), std::move(link), std::move(invitationCurrent));
    auto session = co_await std::move(opening);
    co_return session;
}

QCoro::Task<QPointer<SecureSession>> LanTransport::Impl::open(QUrl uri, LanConnectOptions connectOptions,
                                                             std::optional<LanInvitationLink> invitation,
                                                             std::function<bool()> invitationCurrent) {
    // connectInvitation comes here without a test of its own, so the permission is checked for
    // both callers before a socket exists.
    if (!canHost()) throw StateError(kLocalConnectionUnavailable);
    if (connectOptions.openingCurrent && !connectOptions.openingCurrent()) {
        throw StateError("Original local connection retired");
    }
    if (invitationCurrent && !invitationCurrent()) throw StateError("Local invitation ended");
    // Counted only after the refusals above. The count lasts until the attachment has finished, so
    // hasConnections() is true and pauseForTemporaryNetwork() refuses during the whole opening.
    LanOutboundCount counted(outboundConnects);

    auto* socket = new QWebSocket();
    limitWebSocket(*socket, kLanLargestMessage);
    auto link = std::make_unique<WebSocketFrameLink>(socket, nullptr, kLanLargestMessage);
    // Listening before the socket opens: nothing the host sends first is lost.
    auto holding = std::make_unique<LanPrefix>(*link);
    socket->open(uri);
    std::exception_ptr failure;
    try {
        auto ready = withTimeout(timers, LanTransport::kConnectTime, link->ready(),
                                 std::string("Local connection timed out"), tasks.token());
        co_await std::move(ready);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Not awaited: the socket is dropped with the link.
        holding.reset();
        link->close();
        std::rethrow_exception(failure);
    }
    // Connecting can take up to kConnectTime, and each condition tested at the start may have
    // changed by now. A connection nobody wants any more is closed here before any session is made
    // from it.
    const bool stale = !canHost() || (invitationCurrent && !invitationCurrent()) ||
                       (connectOptions.openingCurrent && !connectOptions.openingCurrent());
    if (stale) {
        // The prefix was built on *link, so it has to go before the link does.
        holding.reset();
        auto closingLink = link->close();
        co_await std::move(closingLink);
        throw StateError(kLocalConnectionUnavailable);
    }
    LanAttachOptions attachOptions;
    attachOptions.outgoing = true;
    attachOptions.invitationQr = std::move(invitation);
    attachOptions.invitationCurrent = std::move(invitationCurrent);
    attachOptions.connect = std::move(connectOptions);
    attachOptions.holding = std::move(holding);
    auto attaching = LanAttachment::attach(*this, std::move(link), std::move(attachOptions));
    auto session = co_await std::move(attaching);
    co_return session;
}

// Stops hosting and returns a handle that alone may host an invitation until it is released. The
// token is an identity: its address is compared and its value 0 has no meaning. It is set before
// stopHosting() is awaited, so the ownership is already taken while things close.
QCoro::Task<std::shared_ptr<LanHostingPause>> LanTransport::pauseForTemporaryNetwork() {
    if (d->disposed || d->paused() || hasConnections()) throw StateError("Local network is in use");
    auto token = std::make_shared<const int>(0);
    d->pauseOwner = token;
    std::exception_ptr failure;
    try {
        auto stopping = d->stopHosting();
        co_await std::move(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Gives up only this call's own token; if another owner has been set while the closing was
        // awaited, it stays.
        if (d->pauseOwner == token) d->pauseOwner.reset();
        std::rethrow_exception(failure);
    }
    QPointer<LanTransport> self(this);
    std::weak_ptr<const int> weakToken = token;
    // Does nothing when the transport is gone or the pause has passed to another owner. The token
    // is held weakly here, so this function alone does not keep it alive.
    auto release = [self, weakToken] {
        const auto held = weakToken.lock();
        if (!self || !held || self->d->pauseOwner != held) return;
        const auto& hosted = self->d->invitationHost;
        // The invitation hosted under this pause must be closed before the release. An invitation
        // with another owner, or one already closed, does not hold it up.
        if (hosted && hosted->temporaryOwner() == held && !hosted->isClosed()) {
            throw StateError("Temporary invitation still owns its listener");
        }
        self->d->pauseOwner.reset();
    };
    auto hostInvitation = [self, token](std::shared_ptr<AppInvitation> invitation,
                                        LanInvitationHostOptions options) -> QCoro::Task<std::shared_ptr<LanInvitationHost>> {
        if (!self) throw StateError("Local invitation unavailable");
        return self->d->hostInvitation(std::move(invitation), std::move(options), token);
    };
    co_return std::shared_ptr<LanHostingPause>(new LanHostingPause(std::move(release), std::move(hostInvitation)));
}

void LanHostingPause::release() {
    if (!m_release) return;
    // Cleared only after the call has succeeded. If it throws because the temporary invitation is
    // still open, both functions stay set, and release() can be called again after closing it.
    // Once it has succeeded, further calls do nothing.
    m_release();
    m_release = nullptr;
    m_hostInvitation = nullptr;
}

QCoro::Task<std::shared_ptr<LanInvitationHost>> LanHostingPause::hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                                               LanInvitationHostOptions options) {
    if (!m_hostInvitation) throw StateError("Temporary network reservation ended");
    auto hosting = m_hostInvitation(std::move(invitation), std::move(options));
    auto hosted = co_await std::move(hosting);
    co_return hosted;
}

std::optional<std::uint16_t> LanTransport::port() const {
    if (!d->host || d->host->isClosed()) return std::nullopt;
    return d->host->port();
}

std::optional<std::string> LanTransport::loopbackAddress() const {
    if (!d->host) return std::nullopt;
    return d->host->loopbackAddress();
}

// An idle listener does not count, only its active requests do, so a pause can stop a host that
// nobody is using. Sessions still closing do count, so a pause is refused until they have
// finished.
bool LanTransport::hasConnections() const {
    return d->outboundConnects > 0 || (d->host && d->host->activeRequests() > 0) ||
           (d->invitationHost && !d->invitationHost->isClosed()) || !d->fixedGroupPeers.empty() || d->liveVideoHost ||
           !d->liveVideoPeers.empty() || !d->sessions.empty() ||
           !d->closing.empty() || !d->pendingPrefixes.empty() || !d->inboundSessions.empty();
}

bool LanTransport::isPaused() const { return d->paused(); }

bool LanTransport::isDisposed() const { return d->disposed; }

// The order matters: the listeners stop first so that no new sockets arrive, then live video
// peers, pending prefixes and sessions are ended, and last come the closes already under way.
QCoro::Task<void> LanTransport::dispose() {
    d->disposed = true;
    LanCloseAll steps;
    auto stopping = steps.run([this] { return d->stopHosting(); });
    co_await std::move(stopping);
    std::vector<std::shared_ptr<LanLiveVideoPeer>> videoPeers;
    for (const auto& [key, peer] : d->liveVideoPeers) videoPeers.push_back(peer);
    for (const auto& peer : videoPeers) {
        auto closingPeer = steps.run([peer]() -> QCoro::Task<void> {
            auto closed = peer->close();
            co_await closed;
        });
        co_await std::move(closingPeer);
    }
    std::vector<LanPrefix*> prefixes;
    for (const auto& [prefix, source] : d->pendingPrefixes) prefixes.push_back(prefix);
    for (auto* prefix : prefixes) prefix->cancel();
    // Each close is awaited, and a later session may be destroyed meanwhile. The QPointer then
    // reads null and that session is skipped.
    std::vector<QPointer<SecureSession>> open;
    for (const auto& [session, entry] : d->sessions) open.emplace_back(session);
    for (const auto& session : open) {
        if (!session) continue;
        auto closingSession = steps.run([session]() -> QCoro::Task<void> {
            auto closed = session->close();
            co_await closed;
        });
        co_await std::move(closingSession);
    }
    // Collected after the sessions were closed, because onSessionState moves a closed session into
    // `closing`. Reading the map earlier would miss those. The results are copied since entries
    // leave the map while this waits.
    std::vector<SharedResult<void>> closes;
    for (const auto& [session, kept] : d->closing) closes.push_back(kept.first);
    for (const auto& closed : closes) {
        auto waiting = steps.run([closed]() -> QCoro::Task<void> { co_await closed; });
        co_await std::move(waiting);
    }
    steps.finish();
}

int LanTransport::sessionReservations() const { return d->sessionReservations(); }

int LanTransport::pendingInbound() const { return d->pendingInbound(); }

int LanTransport::pendingFrom(const std::string& address) const { return d->pendingFrom(address); }

// Returns true the first time a commitment is seen within the remembered span. Entries are
// appended in order of time, so the front is the oldest. With a span of 60 seconds, one added at 0
// is dropped at 60. A repeat returns false and does not renew the entry's time.
bool LanTransport::Impl::firstAdmission(const Bytes& commitment) {
    const auto now = timers.now();
    // Room is made before the search: with a size limit of 3 and three entries held, the oldest
    // goes, and a new commitment brings the list back to three.
    while (!admittedCommitments.empty() && (now - admittedCommitments.front().second >= options.admissionMemory ||
                                            admittedCommitments.size() >= options.admissionMemorySize)) {
        admittedCommitments.pop_front();
    }
    const bool seen = std::any_of(admittedCommitments.begin(), admittedCommitments.end(),
                                  [&commitment](const auto& entry) { return entry.first == commitment; });
    if (seen) return false;
    admittedCommitments.emplace_back(commitment, now);
    return true;
}

int LanTransport::pairingSessions() const { return static_cast<int>(d->pairingSessions.size()); }

// Null while nothing is hosted. The transport keeps ownership and stopHosting() destroys the host,
// so the pointer must not be kept across a stop.
LanHost* LanTransport::lanHost() const { return d->host.get(); }

}  // namespace ulvox
