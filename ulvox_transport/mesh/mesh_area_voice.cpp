/*
 * Hands out links for public voice controls, sends and forwards those controls, and publishes a
 * clip's post once per id. Callers get AreaVoiceLink records from a lazy cursor or for the sender
 * of a received control, and a record reads the router's tables again whenever it is checked or
 * used. Direct controls go through MeshDirect pinned to one link, while fast ones are sealed and
 * framed here and written straight to the link. A link's generation ties records and writes to one
 * attachment, so a link replaced under the same id inherits neither. Awaits and callbacks can
 * change the router, so the sending and publishing paths repeat their checks before they go on.
 */
#include "ulvox_transport/mesh/mesh_area_voice.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_direct.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"

namespace ulvox {

namespace {

bool voiceContains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Audio blocks run at media priority and every other action at control priority; sendFastVoice
// makes the same split through its bulk flag.
TransmissionPriority voicePriority(const AreaVoiceControl& control) {
    return control.action() == AreaVoiceAction::block ? TransmissionPriority::media : TransmissionPriority::control;
}

// The send of a link record: checked first, then run as the router's owned
// work, so that nothing resumes into a disposed router.
QCoro::Task<void> voiceLinkSend(TaskOwner* tasks, std::function<bool()> current, const char* retired,
                                std::function<QCoro::Task<void>()> send) {
    // Checked before the task owner gets any work, so a lapsed record fails with its own text and
    // starts nothing.
    if (!current()) throw StateError(retired);
    auto sending = tasks->run(std::move(send));
    co_await sending;
}

// Asked when the clip's frame is about to be stored with the clip.
QCoro::Task<void> voicePersistWhileAdmitted(std::function<bool()> admitted, MeshAreaVoice::PersistVoice persist,
                                            std::string id, std::string text) {
    // The publication may have been suspended since admission was last asked, so it is asked again
    // right before the write; when it lapsed, nothing is stored.
    if (!meshCurrencyHolds(admitted, "public voice")) throw StateError(MeshAreaVoice::kAdmissionRetired);
    auto persisting = persist(std::move(id), std::move(text));
    co_await persisting;
}

}  // namespace

// --- The cursor over every link ---------------------------------------------

MeshAreaVoiceLinks::MeshAreaVoiceLinks(MeshAreaVoice* voice, std::weak_ptr<const MeshRouterContext> anchor,
                                       std::vector<std::string> peers)
    : m_voice(voice), m_anchor(std::move(anchor)), m_peers(std::move(peers)) {}

// Serves the links gathered for one peer, then moves to the next peer and gathers again. Peers
// without a usable link leave m_ready empty, and the loop passes over them instead of ending the
// iteration.
std::optional<AreaVoiceLink> MeshAreaVoiceLinks::next() {
    while (true) {
        // This must come before any use of m_voice: the router may go away between two calls. A
        // null voice is the empty cursor that areaVoiceLinks returns when voice is off.
        if (m_voice == nullptr || m_anchor.expired()) return std::nullopt;
        if (m_nextReady < m_ready.size()) return m_ready[m_nextReady++];
        if (m_nextPeer >= m_peers.size()) return std::nullopt;
        const auto& peer = m_peers[m_nextPeer++];
        m_ready.clear();
        m_nextReady = 0;
        // A link that qualifies both ways is offered once, as a direct one. With direct links A
        // and B and fast routes B and C, the caller gets A and B as direct links and C as a fast
        // one.
        const auto direct = m_voice->areaVoiceLinkIds(peer);
        for (const auto& linkId : direct) m_ready.push_back(m_voice->directLink(peer, linkId));
        for (const auto& linkId : m_voice->voiceFastRoutes(peer)) {
            if (!voiceContains(direct, linkId)) m_ready.push_back(m_voice->fastLink(peer, linkId));
        }
    }
}

// --- Links ------------------------------------------------------------------

MeshAreaVoice::MeshAreaVoice(Parts parts) : m(std::move(parts)) {}

// The anchor is tested first because m.context is a plain reference, which may be read only while
// the context still exists.
bool MeshAreaVoice::live() const { return !m.anchor.expired() && !m.context.isDisposed(); }

// A missing callback counts as area voice being off.
bool MeshAreaVoice::enabled() const {
    const auto& enabled = m.context.callbacks().areaVoiceEnabled;
    return enabled && meshCurrencyHolds(enabled, "area voice");
}

std::chrono::milliseconds MeshAreaVoice::sendTimeout(const std::string& linkId) const {
    const auto options = m.links.options(linkId);
    return options ? options->sendTimeout : kDefaultSendTimeout;
}

// Keeps those of the peer's direct links on which this very peer was announced; an announcement
// made for another peer over the same link does not count.
std::vector<std::string> MeshAreaVoice::areaVoiceLinkIds(const std::string& peer) const {
    std::vector<std::string> ids;
    const auto& announced = m.links.areaVoicePeers();
    for (const auto& linkId : m.routes.directLinkIds(peer)) {
        const auto found = announced.find(linkId);
        if (found != announced.end() && found->second.contains(peer)) ids.push_back(linkId);
    }
    return ids;
}

// The capability is the peer's own and must have both flags set. After that each route is judged
// by itself: the link must still exist, be fresh as a fast link and be high-bandwidth now,
// whatever it was when the route was learned.
std::vector<std::string> MeshAreaVoice::voiceFastRoutes(const std::string& peer) const {
    std::vector<std::string> ids;
    const auto capability = m.routes.areaVoiceCapabilities().find(peer);
    if (capability == m.routes.areaVoiceCapabilities().end() || !capability->second.enabled ||
        !capability->second.fast) {
        return ids;
    }
    const auto now = m.context.now();
    for (const auto& [linkId, time] : m.routes.highBandwidthRouteTimes(peer)) {
        if (!m.links.hasLink(linkId) || !m.links.freshFastLink(linkId) || !m.links.isHighBandwidth(linkId)) continue;
        // The window is open at its end: a route learned 89 seconds ago counts, one learned
        // exactly 90 seconds ago does not.
        if (!(now - time < kRouteWindow)) continue;
        ids.push_back(linkId);
    }
    return ids;
}

// Builds the part shared by directLink and fastLink. The generation is read once here and stays in
// the record, while everything else is looked up anew at each check.
AreaVoiceLink MeshAreaVoice::linkOver(const std::string& peer, const std::string& linkId, bool fast) {
    const auto generation = m.links.generation(linkId);
    AreaVoiceLink link;
    link.peer = peer;
    link.route = m.links.attachment(linkId);
    link.highBandwidth = fast || m.links.isHighBandwidth(linkId);
    link.current = [this, anchor = m.anchor, peer, linkId, generation, fast] {
        // The captured anchor has to be tested before live(), which already reads through this. A
        // link that had no generation when the record was built never becomes current, and one
        // replaced later under the same id fails the comparison even if it qualifies again.
        return !anchor.expired() && live() && generation && enabled() && m.links.generation(linkId) == generation &&
               voiceContains(fast ? voiceFastRoutes(peer) : areaVoiceLinkIds(peer), linkId);
    };
    return link;
}

AreaVoiceLink MeshAreaVoice::directLink(const std::string& peer, const std::string& linkId) {
    auto link = linkOver(peer, linkId, false);
    // The record's own check guards the start of the send, and sendAreaVoice repeats the link
    // check once the owned work runs, since the link can lapse in between.
    link.send = [this, current = link.current, peer, linkId](AreaVoiceControl control) {
        return voiceLinkSend(&m.tasks, current, kLinkRetired,
                             [this, peer, linkId, control = std::move(control)]() -> QCoro::Task<void> {
                                 return sendAreaVoice(peer, control, linkId);
                             });
    };
    return link;
}

AreaVoiceLink MeshAreaVoice::fastLink(const std::string& peer, const std::string& linkId) {
    auto link = linkOver(peer, linkId, true);
    // The send raises its own errors, the fast route's, when the link lapsed.
    link.send = [this, anchor = m.anchor, peer, linkId,
                 generation = m.links.generation(linkId)](AreaVoiceControl control) {
        // Tests only that the router is there. A lapsed route passes this point and is refused by
        // sendFastVoice, which compares the generation captured at building time with the present
        // one.
        const auto reachable = [anchor, this] { return !anchor.expired() && live(); };
        return voiceLinkSend(&m.tasks, reachable, kFastUnavailable,
                             [this, peer, linkId, generation, control = std::move(control)]() -> QCoro::Task<void> {
                                 return sendFastVoice(peer, linkId, generation.value_or(0), control);
                             });
    };
    return link;
}

// Answers on the way the control came in. The fast route needs the same generation as at arrival
// and must still be among the sender's fast routes; otherwise the direct link is tried, under the
// current announcements.
std::optional<AreaVoiceLink> MeshAreaVoice::areaVoiceIngress(const MeshPeer& sender) {
    if (!live() || !enabled()) return std::nullopt;
    std::string peer;
    try {
        // A sender whose id cannot be worked out has no link back; the error is not passed on to
        // the caller.
        peer = sender.id();
    } catch (const Error&) {
        return std::nullopt;
    }
    if (const auto& ingress = sender.publicVoiceIngress; ingress &&
                                                         m.links.generation(ingress->linkId) == ingress->generation &&
                                                         voiceContains(voiceFastRoutes(peer), ingress->linkId)) {
        return fastLink(peer, ingress->linkId);
    }
    if (sender.directLinkId && voiceContains(areaVoiceLinkIds(peer), *sender.directLinkId)) {
        return directLink(peer, *sender.directLinkId);
    }
    return std::nullopt;
}

MeshAreaVoiceLinks MeshAreaVoice::areaVoiceLinks() {
    if (!live() || !enabled()) return MeshAreaVoiceLinks(nullptr, {}, {});
    std::vector<std::string> peers;
    // The ids are copied, so the peer table may change while the caller iterates and awaits sends.
    // A peer learned afterwards is not visited by this cursor.
    for (const auto& [peer, known] : m.routes.peers()) peers.push_back(peer);
    return MeshAreaVoiceLinks(this, m.anchor, std::move(peers));
}

// --- Sending ----------------------------------------------------------------

QCoro::Task<void> MeshAreaVoice::sendAreaVoice(std::string peer, AreaVoiceControl control, std::string linkId) {
    // Asked here as well as in the record, because this method can be called without one and the
    // control itself may have lapsed.
    if (!live() || !enabled() || !control.isCurrent() || !voiceContains(areaVoiceLinkIds(peer), linkId)) {
        throw StateError(kDirectUnavailable);
    }
    MeshDirectOptions options;
    // The filter confines the direct send to the chosen link and asks for the control's currency
    // each time a candidate is put to it, so a control that lapses during the send is refused at
    // the next candidate.
    options.linkFilter = [linkId, current = control.current()](const std::string& candidate) -> std::optional<bool> {
        return candidate == linkId && meshCurrencyHolds(current, "public voice control");
    };
    options.priority = voicePriority(control);
    options.publicVoice = true;
    auto sending = m.direct.sendDirect(std::move(peer), control.encode(), kFrameLifetime, std::nullopt, nullptr,
                                       std::move(options));
    co_await sending;
}

// Seals the control to the peer's known keys and writes it to one link of one generation. The
// order is check, bind the keys, seal, check, frame, check, write; a route lost before sealing
// gives kFastUnavailable, one lost later kFastRetired.
QCoro::Task<void> MeshAreaVoice::sendFastVoice(std::string peer, std::string linkId, std::uint64_t generation,
                                               AreaVoiceControl control) {
    const auto check = [&] {
        return live() && enabled() && m.links.generation(linkId) == generation &&
               voiceContains(voiceFastRoutes(peer), linkId) && control.isCurrent();
    };
    if (!check()) throw StateError(kFastUnavailable);
    const auto* known = m.routes.peers().find(peer);
    std::optional<PeerProfile> profile;
    if (known != nullptr) profile = known->profile;
    bool bound = false;
    // The frame is sealed to the keys in this profile, so they must produce the very id the
    // control is addressed to. A missing profile, missing identity or unreadable key leaves bound
    // false and ends in kUnknownProvider.
    if (profile && profile->identity) {
        try {
            bound = MeshIdentity::publicId(*profile->identity) == peer;
        } catch (const Error&) {
            bound = false;
        }
    }
    if (!bound) throw StateError(kUnknownProvider);

    const bool bulk = control.action() == AreaVoiceAction::block;
    MeshSealFlags flags;
    flags.publicVoice = true;
    flags.publicFast = true;
    // Set for every fast control, whereas bulk marks only the audio blocks.
    flags.large = true;
    flags.bulk = bulk;
    PeerProfile own;
    own.name = mesh_seal::kPublicName;
    // The callback's profile replaces the default one as a whole, name included.
    if (const auto& publicProfile = m.context.callbacks().publicProfile) own = publicProfile();
    const auto frame = mesh_seal::encryptedDataFrame(
        peer, *profile, control.encode(), m.context.identity(), own,
        std::chrono::duration_cast<std::chrono::milliseconds>(kFrameLifetime).count(), flags, m.context.newFrameId());

    std::optional<Bytes> wire;
    // The profile callback has run since the first check, so the route is asked again. If it is
    // gone, no expiry entry is made for a frame that will not be sent.
    if (check()) {
        m.frames.expiry().insert_or_assign(frame.key, m.context.now() + kFrameLifetime);
        const auto body = MeshWire::body(frame.map);
        MeshFrame written;
        written.map = m.links.forLink(frame.map, body, linkId);
        written.key = frame.key;
        wire = m.links.wireFrame(written, body);
    }
    // Both failures end alike: no wire form came out for this link, or the route lapsed while it
    // was being made.
    if (!wire || !check()) throw StateError(kFastRetired);
    try {
        auto writing =
            m.links.invoke(linkId, generation, std::move(*wire),
                           bulk ? TransmissionPriority::media : TransmissionPriority::control, {}, sendTimeout(linkId));
        co_await writing;
    } catch (const TimeoutError&) {
        // Only the attachment that timed out is removed. If the link was replaced under the same
        // id during the wait, the new one stays and no failure is reported for it.
        if (m.links.generation(linkId) == generation) {
            m.removeLink(linkId);
            m.context.reportLinkFailed(linkId);
        }
        throw TimeoutError(kFastDispatchTimedOut);
    }
}

// Picks one route and makes one attempt on it. Failures end as a dropped frame and at most a debug
// line, with one exception: cancellation during the write is thrown on.
QCoro::Task<void> MeshAreaVoice::forwardFastVoice(ValueMap copy, MeshFrameKey key, Value addressee,
                                                  std::string ingressLink) {
    const auto* to = addressee.text();
    // An addressee that is not text names no peer to look up, so the frame is dropped.
    if (to == nullptr) co_return;
    const std::string peer = *to;
    std::vector<std::string> candidates;
    for (auto& linkId : voiceFastRoutes(peer)) {
        // Leaving out the link the frame came over keeps it from going straight back to the
        // neighbour that sent it.
        if (linkId != ingressLink) candidates.push_back(std::move(linkId));
    }
    // Fewest hops first, with an unrecorded count taken as 7. Routes A with 3 hops, B without a
    // count and C with 3 hops sort to A, C, B: the stable sort keeps A before C in learned order,
    // and a recorded count above 7 ranks behind B.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
        return m.routes.recordedHops(peer, a).value_or(kUnknownRouteHops) <
               m.routes.recordedHops(peer, b).value_or(kUnknownRouteHops);
    });
    if (candidates.empty()) co_return;
    // The other candidates are not tried when this one fails.
    const auto linkId = candidates.front();
    const auto generation = m.links.generation(linkId);
    if (!generation) co_return;
    std::optional<Bytes> wire;
    TransmissionPriority priority = TransmissionPriority::control;
    try {
        const auto body = MeshWire::body(copy);
        // The priority is worked out from the frame's own body, because no decoded control is at
        // hand here as it is in sendFastVoice.
        priority = framePriority(copy, &body);
        MeshFrame written;
        written.map = m.links.forLink(copy, body, linkId);
        written.key = std::move(key);
        wire = m.links.wireFrame(written, body);
    } catch (const Error& error) {
        qCDebug(lcMesh) << "fast voice not forwarded:" << error.what();
        co_return;
    }
    if (!wire || m.links.generation(linkId) != generation) co_return;
    try {
        auto writing = m.links.invoke(linkId, *generation, std::move(*wire), priority, {}, sendTimeout(linkId));
        co_await writing;
    } catch (const OperationCancelled&) {
        // Cancellation has to be caught before the general handler below, which would otherwise
        // log it and let the coroutine finish as if nothing had stopped it.
        throw;
    } catch (const TimeoutError&) {
        // The same guard as in sendFastVoice: a newer attachment under this id is left alone.
        if (m.links.generation(linkId) == generation) {
            m.removeLink(linkId);
            m.context.reportLinkFailed(linkId);
        }
        qCDebug(lcMesh) << kFastForwardingTimedOut;
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "fast voice forwarding failed:" << error.what();
    }
}

// --- Publishing a clip once -------------------------------------------------

QCoro::Task<AreaPost> MeshAreaVoice::publishVoiceOnce(std::string id, std::string text, std::function<bool()> admitted,
                                                      PersistVoice persistVoice, AreaVoiceDescriptor voice) {
    // "Invalid inventory ID" for anything that is no inventory identifier.
    (void)InventoryIds::pack(std::vector<std::string>{id});
    // A router without public stores gives the same error as a disposed one. It is checked outside
    // the lambda, which uses publicArea without a null test.
    if (m.publicArea == nullptr || !live()) throw StateError(kAdmissionRetired);
    // Lookup, publishing and resuming run as one publication, and publishVoiceStep uses
    // publishInChain from inside it. The step takes its arguments by value, so its coroutine owns
    // them and does not depend on this lambda's captures.
    auto published = m.publicArea->runPublication(
        [this, id = std::move(id), text = std::move(text), admitted = std::move(admitted),
         persistVoice = std::move(persistVoice), voice = std::move(voice)]() -> QCoro::Task<AreaPost> {
            return publishVoiceStep(id, text, admitted, persistVoice, voice);
        });
    auto post = co_await published;
    co_return post;
}

// Looks for a kept frame first and resumes it when there is one. Otherwise it publishes, and if
// that fails it looks once more before passing the failure on.
QCoro::Task<AreaPost> MeshAreaVoice::publishVoiceStep(std::string id, std::string text, std::function<bool()> admitted,
                                                      PersistVoice persistVoice, AreaVoiceDescriptor voice) {
    if (!live() || !meshCurrencyHolds(admitted, "public voice")) throw StateError(kAdmissionRetired);
    auto finding = m.publicArea->retainedOrStoredFrame(id);
    auto retained = co_await finding;
    if (retained) {
        auto resuming = resume(std::move(*retained), id, text, admitted, voice);
        auto post = co_await resuming;
        co_return post;
    }
    // The lookup may have suspended, so neither the router nor the admission can be taken over
    // from before it.
    if (!live() || !meshCurrencyHolds(admitted, "public voice")) throw StateError(kAdmissionRetired);
    // The id was already used by this node, yet no frame was found to resume. A second frame under
    // the same sender and id is refused here.
    if (m.frames.seen().contains(MeshFrameKey{m.context.ownId(), id})) throw StateError(kNoLongerRetained);

    MeshPublishOptions options;
    options.reach = AreaReach::close;
    options.voice = voice;
    options.voiceId = id;
    // Admission travels with the callback, so it is asked at storing time and not just when the
    // publication starts.
    options.persistVoice = [admitted, persistVoice](std::string postId, std::string frameText) {
        return voicePersistWhileAdmitted(admitted, persistVoice, std::move(postId), std::move(frameText));
    };
    // A handler cannot contain co_await, so the exception is carried out of it and the second
    // lookup happens below.
    std::exception_ptr failure;
    try {
        auto publishing = m.publicArea->publishInChain(text, std::move(options));
        auto post = co_await publishing;
        co_return post;
    } catch (const OperationCancelled&) {
        // A cancelled publication is not looked up again; the cancellation goes to the caller at
        // once.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A publication of the same clip that won meanwhile is the answer.
    if (!live()) std::rethrow_exception(failure);
    auto again = m.publicArea->retainedOrStoredFrame(id);
    auto won = co_await again;
    // With no frame kept, the first failure is what the caller sees, not the empty lookup.
    if (!won) std::rethrow_exception(failure);
    auto resuming = resume(std::move(*won), id, text, admitted, voice);
    auto post = co_await resuming;
    co_return post;
}

// Gives back the earlier post only if the kept frame is this node's own, correctly signed and
// unexpired, and carries the same text and descriptor. The first group of faults gives
// kOriginalUnavailable, the last kDifferentContent.
QCoro::Task<AreaPost> MeshAreaVoice::resume(ValueMap frame, std::string id, std::string text,
                                            std::function<bool()> admitted, AreaVoiceDescriptor voice) {
    if (!live() || !meshCurrencyHolds(admitted, "public voice")) throw StateError(kAdmissionRetired);
    const auto now = m.context.now();
    ValueMap body;
    PeerProfile profile;
    std::optional<ProtocolTime> deadline;
    bool original = false;
    try {
        body = MeshWire::body(frame);
        const auto* profileMap = body.get("profile").map();
        if (profileMap != nullptr) profile = PeerProfile::fromJson(*profileMap);
        // The deadline held by the public area comes first; the one written into the frame is read
        // only when the area has none.
        deadline = m.publicArea->retainedDeadline(id);
        if (!deadline) {
            if (const auto* stored = frame.get("_localDeadline").text()) deadline = parseIsoTime(*stored);
        }
        // The remaining time may not exceed the signed lifetime: with 60000 ms of lifetime, 45000
        // ms left passes and 70000 ms left fails. The profile id is also matched to its own keys
        // before those keys verify the frame.
        original = profileMap != nullptr && profile.identity && m.context.isLocalRecipient(profile.id) &&
                   MeshIdentity::publicId(*profile.identity) == profile.id &&
                   MeshWire::verify(frame, *profile.identity) && body.get("kind") == Value("public") && deadline &&
                   *deadline > now &&
                   MeshFlooding::lifetimeMs(body) >=
                       std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
    } catch (const Error& error) {
        qCDebug(lcMesh) << "kept public voice post unreadable:" << error.what();
        original = false;
    }
    if (!original) throw StateError(kOriginalUnavailable);

    // By default the post counts as received one full lifetime before its deadline: a deadline of
    // 12:00 with 600000 ms gives 11:50. A stored arrival time that parses takes precedence.
    ProtocolTime receivedAt = *deadline - std::chrono::milliseconds(MeshFlooding::lifetimeMs(body));
    if (const auto* stored = frame.get("_localReceivedAt").text()) {
        if (const auto parsed = parseIsoTime(*stored)) receivedAt = *parsed;
    }
    const auto post = AreaPost::parse(body, receivedAt, *deadline);
    // The given text is trimmed first, so white space around it does not make the content
    // different. Descriptors are compared in their JSON form.
    if (!post.voice || post.text != trimWhiteSpace(text) ||
        toJsonText(post.voice->toJson()) != toJsonText(voice.toJson())) {
        throw StateError(kDifferentContent);
    }
    if (!meshCurrencyHolds(admitted, "public voice")) throw StateError(kAdmissionRetired);
    auto resuming =
        m.publicArea->resumeOwnPost(MeshFrameKey{profile.id, id}, std::move(frame), *deadline, receivedAt, post);
    auto resumed = co_await resuming;
    co_return resumed;
}

}  // namespace ulvox
