/*
 * Decides what may be published and shown in the public area, working over callbacks to the
 * router, the policies and the notifications. Publications are checked against the current policy
 * and then awaited from the router. Received posts enter through receiveArea, which updates and
 * trims the kept list, raises the revision and may raise an alert. Reads such as visibleAreaPosts
 * filter that list afresh, so a policy change needs no rewrite of it. An attached voice endpoint
 * lives in m_voice until it is detached or closeAreaVoice takes it out.
 */
#include "ulvoxen_app/area/transport_public_area.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_flag_policy.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox::transport {

namespace {

// An unbound callback counts as false. For a permission such as canCommunicate that means refused;
// for a restriction such as closed, restricted or blocked it means not in force.
bool areaHolds(const std::function<bool()>& check) { return check && check(); }

bool areaHolds(const std::function<bool(const std::string&)>& check, const std::string& id) {
    return check && check(id);
}

}  // namespace

TransportPublicArea::TransportPublicArea(Ports ports) : m_ports(std::move(ports)) {
    if (m_ports.areaVoiceReceivers == nullptr) return;
    // The area names the author, says whether its endpoint takes controls,
    // finds the link back to the sender and hands the control on.
    AreaVoiceReceiver receiver;
    receiver.authorId = [this](const std::string& publicId) { return areaAuthorId(publicId); };
    // All three are asked at each call, so a detach or a policy change takes effect on the next
    // control without registering again.
    receiver.taking = [this] { return areaVoiceAttached() && areaVoicePermitted() && areaVoiceActive(); };
    receiver.ingress = [this](const MeshPeer& sender) { return areaVoiceIngress(sender); };
    receiver.receive = [this](AreaVoiceLink link, AreaVoiceControl control) {
        return receiveAreaVoice(std::move(link), std::move(control));
    };
    // The callbacks capture `this`. The registration is the last member declared, so it is
    // destroyed first, while the ports and m_voice that the callbacks read still exist.
    m_voiceReceiving = m_ports.areaVoiceReceivers->add(kAreaVoiceReceiver, std::move(receiver));
}

TransportPublicArea::~TransportPublicArea() = default;

FeatureRegistration TransportPublicArea::registration() { return {"Public area", {}}; }

QCoro::Task<void> TransportPublicArea::close() {
    try {
        auto closing = closeAreaVoice();
        co_await closing;
    } catch (const std::exception& error) {
        if (m_ports.warn) m_ports.warn(std::string("Area voice transfer could not be closed: ") + error.what());
    }
}

// m_voice is set before voiceValueSeen runs, because that method returns at once without it. The
// notifier is in place before the first value is taken, so a later change is not missed.
std::function<void()> TransportPublicArea::attachAreaVoice(AreaVoiceEndpoint endpoint) {
    if (areaHolds(m_ports.closed) || m_voice) throw StateError(kPublicVoiceAlreadyAttached);
    auto voice = std::make_shared<AttachedVoice>();
    voice->endpoint = std::move(endpoint);
    m_voice = voice;
    AttachedVoice* attached = voice.get();
    // The binding is stored inside the object it reads, so it captures a raw pointer: a shared one
    // would make the object keep itself alive. While the endpoint is inactive the permission is
    // not evaluated and is no dependency; it becomes one when `active` turns true and the binding
    // runs again.
    attached->value.setBinding(
        [this, attached] { return attached->endpoint.active && attached->endpoint.active() && areaVoicePermitted(); });
    attached->notifier = attached->value.addNotifier([this] { voiceValueSeen(); });
    voiceValueSeen();
    // The weak pointer keeps the callback from prolonging the endpoint's life. The comparison
    // matters after a close and a second attach: a late detach of the first endpoint then leaves
    // the second in place.
    return [this, weak = std::weak_ptr<AttachedVoice>(voice)] {
        const auto still = weak.lock();
        if (still && still == m_voice) m_voice.reset();
    };
}

// Starts an announcement only when the value differs from the last one seen. `seen` begins empty,
// which equals neither true nor false, so the call made while attaching gets through even for
// false; a second false stops here, and a later true gets through again.
void TransportPublicArea::voiceValueSeen() {
    if (!m_voice) return;
    const bool value = m_voice->value.value();
    if (m_voice->seen == value) return;
    // Recorded before the closed check, so a change that cannot be announced now still counts as
    // seen.
    m_voice->seen = value;
    if (areaHolds(m_ports.closed) || !m_ports.announce || !m_ports.start) return;
    // Outside the binding's evaluation: the announcement reads whatever it
    // needs without becoming a dependency of the value.
    m_ports.start([this] { return announceVoice(); });
}

QCoro::Task<void> TransportPublicArea::announceVoice() {
    // Asked again although voiceValueSeen has asked it, since the transport may have closed
    // between the start of the work and its run.
    if (areaHolds(m_ports.closed)) co_return;
    try {
        auto announcing = m_ports.announce();
        co_await announcing;
    } catch (const std::exception& error) {
        if (m_ports.warn) m_ports.warn(std::string("Area voice announcement failed: ") + error.what());
    }
}

// Says nothing about permission: the receiver's `taking` adds areaVoicePermitted and
// publishAreaVoiceOnce adds canPublishAreaVoice.
bool TransportPublicArea::areaVoiceActive() const {
    return m_voice && m_voice->endpoint.active && m_voice->endpoint.active();
}

QCoro::Task<void> TransportPublicArea::closeAreaVoice() {
    // Moving the pointer out empties m_voice before the first wait. From then on the area reports
    // no attached voice, a second close finds nothing to do, and a failing transfer does not leave
    // the endpoint attached. The local copy keeps the endpoint alive until the transfer has
    // closed.
    const std::shared_ptr<AttachedVoice> voice = std::move(m_voice);
    if (!voice || !voice->endpoint.transfer) co_return;
    if (const std::shared_ptr<AreaVoiceTransfer> transfer = voice->endpoint.transfer()) {
        auto closing = transfer->close();
        co_await closing;
    }
}

std::optional<AreaVoiceLink> TransportPublicArea::areaVoiceIngress(const MeshPeer& sender) const {
    if (!m_ports.areaVoiceIngress) return std::nullopt;
    return m_ports.areaVoiceIngress(sender);
}

std::vector<AreaVoiceLink> TransportPublicArea::areaVoiceLinks() const {
    if (!m_ports.areaVoiceLinks) return {};
    return m_ports.areaVoiceLinks();
}

QCoro::Task<void> TransportPublicArea::receiveAreaVoice(AreaVoiceLink link, AreaVoiceControl control) {
    // Kept for the whole hand-over: a detach or a close meanwhile must not
    // pull the transfer from under it.
    const std::shared_ptr<AttachedVoice> voice = m_voice;
    const std::shared_ptr<AreaVoiceTransfer> transfer =
        voice && voice->endpoint.transfer ? voice->endpoint.transfer() : nullptr;
    if (!transfer) co_return;
    auto receiving = transfer->receive(std::move(link), std::move(control));
    co_await receiving;
}

QCoro::Task<void> TransportPublicArea::clearAreaHistory() {
    // The lambda is a coroutine that reads `this` through its closure, so the closure has to
    // outlive the task. It stays in this method's frame, which waits for the erase in both
    // branches.
    const auto erase = [this]() -> QCoro::Task<void> {
        // The router's history goes first: if erasing it throws, clearPosts is not reached and the
        // list still shows what the router may hold.
        auto clearing = m_ports.clearPublicHistory();
        co_await clearing;
        clearPosts();
    };
    if (m_voice && m_voice->endpoint.guardErase) {
        auto guarded = m_voice->endpoint.guardErase(erase);
        co_await guarded;
    } else {
        auto erasing = erase();
        co_await erasing;
    }
}

QCoro::Task<AreaPost> TransportPublicArea::publishArea(std::string text, std::optional<std::int64_t> express,
                                                       AreaReach reach, std::optional<MutualAid> aid, bool alert) {
    // Being thrown inside a coroutine, the error reaches the caller when it awaits the task, not
    // at the call itself. The same holds for the other publishing methods.
    if (!areaHolds(m_ports.canCommunicate) || areaHolds(m_ports.restricted) || !areaHolds(m_ports.discoverable)) {
        throw StateError(kPublicPostingUnavailable);
    }
    MeshPublishOptions options;
    options.express = express;
    options.reach = reach;
    options.aid = std::move(aid);
    auto publishing = m_ports.publish(std::move(text), alert, std::move(options));
    co_return co_await publishing;
}

QCoro::Task<AreaPost> TransportPublicArea::publishAreaUpdate(std::string postId, std::string text,
                                                             AuthorUpdateStatus status, std::optional<std::string> id) {
    // The iterator is used only before the first wait; m_posts may change while the router
    // publishes, which would invalidate it.
    const auto found =
        std::find_if(m_posts.begin(), m_posts.end(), [&postId](const AreaPost& post) { return post.id == postId; });
    // The test against end() must stay ahead of isOwnAreaPost, which dereferences the iterator.
    bool admitted = !areaHolds(m_ports.closed) && areaHolds(m_ports.canCommunicate) && found != m_posts.end() &&
                    isOwnAreaPost(*found);
    // Only info updates meet the stricter rule. With restricted contacts an info update of an own
    // post is refused, while one with another status still passes. With unrestricted contacts but
    // no discoverability, info passes for an SOS post and fails for an ordinary one.
    if (admitted && status == AuthorUpdateStatus::info) {
        admitted = !areaHolds(m_ports.restricted) && (found->sos || areaHolds(m_ports.discoverable));
    }
    if (!admitted) throw StateError(kPublicUpdateUnavailable);
    auto publishing = m_ports.publishUpdate(std::move(postId), std::move(text), std::move(id), status);
    co_return co_await publishing;
}

QCoro::Task<AreaPost> TransportPublicArea::publishSos(std::string text, std::string alias, ProtocolTime created,
                                                      std::string sosId, std::string name,
                                                      std::optional<SharedLocation> location) {
    if (areaHolds(m_ports.closed) || !areaHolds(m_ports.meshStarted) || !areaHolds(m_ports.canCommunicate)) {
        throw StateError(kEmergencyPostingUnavailable);
    }
    MeshPublishOptions options;
    options.sos = true;
    options.point = std::move(location);
    options.sosAlias = std::move(alias);
    options.sosCreated = created;
    options.sosId = std::move(sosId);
    options.sosName = std::move(name);
    // The literal true marks the post as an alert, the kind that visible() still shows while
    // contacts are restricted and that receiveArea evicts last.
    auto publishing = m_ports.publish(std::move(text), true, std::move(options));
    co_return co_await publishing;
}

QCoro::Task<AreaPost> TransportPublicArea::publishAreaVoiceOnce(
    std::string voiceId, std::string text, AreaVoiceDescriptor descriptor,
    std::function<QCoro::Task<void>(std::string, std::string)> stored, std::function<bool()> check) {
    // `check` is mandatory here: an empty one refuses the publication, whereas noticeAdmission
    // treats an empty check as passed.
    if (!canPublishAreaVoice() || !areaVoiceActive() || !check || !check()) {
        throw StateError(kPublicVoicePublicationUnavailable);
    }
    // The admission repeats the policy and the caller's check but not areaVoiceActive, so an
    // endpoint that turns inactive after the start does not by itself make it false.
    std::function<bool()> current = [this, check] { return canPublishAreaVoice() && check(); };
    auto publishing = m_ports.publishVoiceOnce(std::move(voiceId), std::move(text), std::move(current),
                                               std::move(stored), std::move(descriptor));
    co_return co_await publishing;
}

std::string TransportPublicArea::publicSosAlias() const {
    return m_ports.routerAlias ? m_ports.routerAlias() : std::string();
}

// Reading the flag revision makes it a dependency of a surrounding binding. The router replaces
// the flags when its routes change too, so the estimate is asked again then.
std::size_t TransportPublicArea::estimatedAreaAudience(AreaReach reach) const {
    (void)m_flagRevision.value();
    return m_ports.estimatedAudience ? m_ports.estimatedAudience(reach) : 0;
}

void TransportPublicArea::setAreaFlags(std::vector<AreaFlag> flags) {
    // The flags are replaced before either revision is raised, because a notified reader may read
    // them at once. The first revision serves the flag predicates, the second the readers of the
    // whole area.
    m_flags = std::move(flags);
    m_flagRevision = m_flagRevision.value() + 1;
    m_revision = m_revision.value() + 1;
}

std::vector<AreaFlag> TransportPublicArea::unblockedFlags() const {
    std::vector<AreaFlag> kept;
    for (const AreaFlag& flag : m_flags) {
        // The flagger's alias is resolved first, so the flags of a blocked contact are left out
        // under whatever alias resolves to that contact.
        if (!areaHolds(m_ports.blocked, areaAuthorId(flag.flagger.id))) kept.push_back(flag);
    }
    return kept;
}

bool TransportPublicArea::flaggedOver(const std::string& id, const std::vector<AreaFlag>& flags,
                                      const std::vector<std::string>& links, ProtocolTime now) const {
    const auto verified = [this](const PeerProfile& flagger) { return areaHolds(m_ports.verifiedAlias, flagger.id); };
    return kAreaFlagPolicy.flaggedId(id, flags, links, now, verified);
}

bool TransportPublicArea::isAreaFlagged(const AreaPost& post) const {
    (void)m_flagRevision.value();
    const ProtocolTime now = m_ports.now();
    const std::vector<AreaFlag> flags = unblockedFlags();
    std::vector<std::string> links = m_ports.activeLinkIds ? m_ports.activeLinkIds() : std::vector<std::string>{};
    // Works on the unblocked flags, so a blocked sender's flag cannot bring the Bitchat links in.
    // A flag on this post over a "bitchat:" link with deadline 100 counts at time 99 but no longer
    // at 100.
    const bool throughBitchat = std::any_of(flags.begin(), flags.end(), [&post, now](const AreaFlag& flag) {
        return flag.target == post.id && flag.deadline > now && flag.link.starts_with("bitchat:");
    });
    if (throughBitchat && m_ports.bitchatPublicLinkIds) {
        for (std::string& link : m_ports.bitchatPublicLinkIds()) {
            // Links already listed are skipped, so a Bitchat link that is also an active link is
            // not handed to the policy twice.
            if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
        }
    }
    return flaggedOver(post.id, flags, links, now);
}

bool TransportPublicArea::isAreaNoticeFlagged(const AreaNotice& notice) const {
    (void)m_flagRevision.value();
    // Notices are judged over the links ready for notices, not over the active links that posts
    // use, and the Bitchat links are not added.
    const std::vector<std::string> links =
        m_ports.activeNoticeLinkIds ? m_ports.activeNoticeLinkIds() : std::vector<std::string>{};
    return flaggedOver(notice.id, unblockedFlags(), links, m_ports.now());
}

// Falls back to the alias itself when nothing resolves. A result that differs from the alias
// therefore means that another id stands behind it, which matchesAuthor, areaConversationId and
// blockAreaAuthor test for.
std::string TransportPublicArea::areaAuthorId(const std::string& alias) const {
    if (m_ports.resolveAuthor) {
        if (auto resolved = m_ports.resolveAuthor(alias)) return *resolved;
    }
    return alias;
}

bool TransportPublicArea::isOwnAreaPost(const AreaPost& post) const {
    // Ownership is asked about the alias as it stands in the post, without resolving it to an
    // author id.
    return areaHolds(m_ports.ownsAlias, post.author.id);
}

// The deadline is exclusive: a post whose deadline equals `now` has expired. receiveArea purges by
// this same rule.
bool TransportPublicArea::live(const AreaPost& post, ProtocolTime now) const { return post.deadline > now; }

// Does not ask whether the community policy hides the post. Such a post stays in the visible list,
// and callers ask areaPostHidden or the hidden port separately.
bool TransportPublicArea::visible(const AreaPost& post, ProtocolTime now) const {
    if (!live(post, now)) return false;
    if (areaHolds(m_ports.restricted) && !post.alert) return false;
    const std::string author = areaAuthorId(post.author.id);
    // Muting is asked for both ids, since either the contact or the bare alias may have been
    // muted.
    return !areaHolds(m_ports.blocked, author) && !areaHolds(m_ports.muted, author) &&
           !areaHolds(m_ports.muted, post.author.id);
}

std::vector<AreaPost> TransportPublicArea::visibleAreaPosts() const {
    // Nothing kept needs no clock, which the service has only once it is
    // initialized.
    if (m_posts.empty()) return {};
    const ProtocolTime now = m_ports.now();
    std::vector<AreaPost> shown;
    for (const AreaPost& post : m_posts) {
        if (visible(post, now)) shown.push_back(post);
    }
    return shown;
}

bool TransportPublicArea::areaPostHidden(const std::string& postId) const { return areaHolds(m_ports.hidden, postId); }

bool TransportPublicArea::areaVoicePermitted() const {
    return !areaHolds(m_ports.closed) && areaHolds(m_ports.canCommunicate) && !areaHolds(m_ports.restricted);
}

bool TransportPublicArea::canPublishAreaVoice() const {
    return areaVoicePermitted() && areaHolds(m_ports.discoverable) && areaHolds(m_ports.publicNoticeAcknowledged);
}

bool TransportPublicArea::mayUseAreaVoice(const AreaPost& post) const {
    // Stricter than visible(): while contacts are restricted the clip of an alert is refused as
    // well, and an ended or hidden post is refused too.
    if (!areaVoicePermitted() || post.ended() || !live(post, m_ports.now())) return false;
    const std::string author = areaAuthorId(post.author.id);
    return !areaHolds(m_ports.blocked, author) && !areaHolds(m_ports.hidden, post.id) &&
           !areaHolds(m_ports.muted, post.author.id) && !areaHolds(m_ports.muted, author);
}

bool TransportPublicArea::noticePolicyPresent() const {
    return !areaHolds(m_ports.closed) && !areaHolds(m_ports.restricted) && areaHolds(m_ports.canCommunicate);
}

bool TransportPublicArea::canReadAreaNotices() const { return areaHolds(m_ports.meshStarted) && noticePolicyPresent(); }

bool TransportPublicArea::canPublishAreaNotice() const {
    return canReadAreaNotices() && areaHolds(m_ports.discoverable);
}

std::vector<AreaNotice> TransportPublicArea::visibleAreaNotices() const {
    (void)m_flagRevision.value();
    if (!canReadAreaNotices() || !m_ports.notices) return {};
    std::vector<AreaNotice> shown;
    for (AreaNotice& notice : m_ports.notices()) {
        // A reference into the notice, so it must not be read after the notice has been moved into
        // `shown`.
        const std::string& alias = notice.author.id;
        const std::string author = areaAuthorId(alias);
        // The second question is put only when the ids differ; otherwise it would repeat the
        // first.
        if (areaHolds(m_ports.blocked, author) || (author != alias && areaHolds(m_ports.blocked, alias))) continue;
        if (areaHolds(m_ports.muted, author) || areaHolds(m_ports.muted, alias)) continue;
        shown.push_back(std::move(notice));
    }
    // An urgent notice received at 10 comes before ordinary ones received at 30 and 20, which
    // follow in that order. Notices equal in both respects keep the order the router gave them.
    std::stable_sort(shown.begin(), shown.end(), [](const AreaNotice& a, const AreaNotice& b) {
        if (a.content.urgent != b.content.urgent) return a.content.urgent;
        return a.receivedAt > b.receivedAt;
    });
    return shown;
}

// Captures both revisions now and compares them each time the router asks. If the contact policy
// stood at 4 and is raised to 5 during a wait, the admission fails even when the new policy would
// still allow the operation. The presence revision counts only for a publication, so a withdrawal
// or a flag survives its change.
std::function<bool()> TransportPublicArea::noticeAdmission(bool publication, std::function<bool()> check) const {
    const std::int64_t policy = m_ports.contactPolicyRevision ? m_ports.contactPolicyRevision() : 0;
    const std::int64_t presence = m_ports.presenceRevision ? m_ports.presenceRevision() : 0;
    return [this, publication, check = std::move(check), policy, presence] {
        if (!canReadAreaNotices()) return false;
        if ((m_ports.contactPolicyRevision ? m_ports.contactPolicyRevision() : 0) != policy) return false;
        if (publication) {
            if ((m_ports.presenceRevision ? m_ports.presenceRevision() : 0) != presence) return false;
            if (!canPublishAreaNotice()) return false;
        }
        return !check || check();
    };
}

QCoro::Task<AreaNotice> TransportPublicArea::publishAreaNotice(AreaNoticeContent content, std::function<bool()> check) {
    if (!canPublishAreaNotice()) throw StateError(kNoticePublicationUnavailable);
    auto publishing = m_ports.publishNotice(std::move(content), noticeAdmission(true, std::move(check)));
    co_return co_await publishing;
}

QCoro::Task<void> TransportPublicArea::withdrawAreaNotice(std::string noticeId, std::function<bool()> check) {
    if (!canReadAreaNotices()) throw StateError(kNoticeWithdrawalUnavailable);
    auto withdrawing = m_ports.withdrawNotice(std::move(noticeId), noticeAdmission(false, std::move(check)));
    co_await withdrawing;
}

QCoro::Task<void> TransportPublicArea::flagAreaNotice(std::string noticeId, std::function<bool()> check) {
    // Returns quietly where publishing and withdrawing throw, so the caller cannot tell from the
    // result that no flag was sent.
    if (!canReadAreaNotices()) co_return;
    auto flagging = m_ports.flagPublic(std::move(noticeId), noticeAdmission(false, std::move(check)));
    co_await flagging;
}

QCoro::Task<void> TransportPublicArea::flagArea(std::string postId) {
    if (!areaHolds(m_ports.canCommunicate)) co_return;
    // The admission is empty, so after the check above the area adds no condition of its own to
    // the router's work.
    auto flagging = m_ports.flagPublic(std::move(postId), {});
    co_await flagging;
}

bool TransportPublicArea::matchesAuthor(const std::string& key, const AreaPost& post) const {
    // Enough on its own for an alias that resolves to nobody. Otherwise, if the post's alias A2
    // and the key A1 both resolve to contact C, the key matches although the two strings differ.
    if (key == post.author.id) return true;
    const std::string author = areaAuthorId(post.author.id);
    return author != post.author.id && areaAuthorId(key) == author;
}

bool TransportPublicArea::canReplyToAreaPost(const AreaPost& post) const {
    if (!areaHolds(m_ports.canCommunicate) || areaHolds(m_ports.restricted)) return false;
    if (!post.aid || post.ended() || isOwnAreaPost(post)) return false;
    const ProtocolTime now = m_ports.now();
    // The caller's copy may be out of date, so the kept post with the same id must also be visible
    // and not ended. A post that has been evicted or dropped allows no reply.
    const bool shown = std::any_of(m_posts.begin(), m_posts.end(), [this, &post, now](const AreaPost& kept) {
        return kept.id == post.id && visible(kept, now) && !kept.ended();
    });
    if (!shown || areaHolds(m_ports.hidden, post.id)) return false;
    return areaHolds(m_ports.canRequestPeer, areaAuthorId(post.author.id));
}

std::shared_ptr<PeerConnectionRequest> TransportPublicArea::areaReplyRequest(const AreaPost& post) const {
    if (!m_ports.connectionRequests) return nullptr;
    for (const auto& [key, request] : m_ports.connectionRequests()) {
        // Outgoing requests are the user's own and verification-only ones ask for no new contact,
        // so neither counts as a reply. Empty entries are skipped before they are dereferenced.
        if (!request || request->fields().outgoing || request->fields().verificationOnly) continue;
        if (matchesAuthor(key, post)) return request;
    }
    return nullptr;
}

bool TransportPublicArea::areaReplyPending(const AreaPost& post) const {
    // Read before the early return, so a binding depends on the peer revision even if there are no
    // pairing keys to compare.
    if (m_ports.peerRevision) (void)m_ports.peerRevision();
    if (!m_ports.pairingKeys) return false;
    const std::vector<std::string> keys = m_ports.pairingKeys();
    return std::any_of(keys.begin(), keys.end(),
                       [this, &post](const std::string& key) { return matchesAuthor(key, post); });
}

QCoro::Task<bool> TransportPublicArea::requestAreaReply(AreaPost post) {
    // Both questions are asked again at the moment of the request, since the post or the pairings
    // may have changed after a screen offered the reply.
    if (!canReplyToAreaPost(post) || areaReplyPending(post) || !m_ports.routedMeshPeers || !m_ports.requestMeshPeer) {
        co_return false;
    }
    const std::vector<std::pair<std::string, std::string>> peers = m_ports.routedMeshPeers();
    // The author is matched on the pair's second element, the public id, while the request goes
    // out to the first, the peer key. With several routed peers for one author, the first in the
    // list is taken.
    const auto found = std::find_if(peers.begin(), peers.end(),
                                    [this, &post](const auto& peer) { return matchesAuthor(peer.second, post); });
    if (found == peers.end()) co_return false;
    auto requesting = m_ports.requestMeshPeer(found->first);
    co_return co_await requesting;
}

std::optional<std::string> TransportPublicArea::areaConversationId(const AreaPost& post) const {
    if (m_ports.peerRevision) (void)m_ports.peerRevision();
    const std::string author = areaAuthorId(post.author.id);
    if (author == post.author.id || !areaHolds(m_ports.hasConversationConsent, author)) return std::nullopt;
    return author;
}

QCoro::Task<void> TransportPublicArea::blockAreaAuthor(std::string alias) {
    // Resolved before the first wait, so the rest of the method works with the id the alias stood
    // for when the call began.
    const std::string author = areaAuthorId(alias);
    auto blocking = m_ports.block(alias);
    co_await blocking;
    if (author != alias) {
        auto blockingAuthor = m_ports.block(author);
        co_await blockingAuthor;
        auto resetting = m_ports.resetPairing(author);
        co_await resetting;
    }
    const std::size_t before = m_posts.size();
    // Posts by the same author under another alias stay in the list; visible() leaves them out
    // once the blocked port holds for the author id.
    std::erase_if(m_posts, [&alias](const AreaPost& post) { return post.author.id == alias; });
    if (m_posts.size() != before) postsChanged();
}

void TransportPublicArea::clearPosts() {
    m_posts.clear();
    postsChanged();
}

// The steps depend on each other: refuse, purge, insert or replace, count, trim, tell the readers,
// then alert. The alert comes last because it looks the post up in the trimmed list.
void TransportPublicArea::receiveArea(AreaPost post, bool notify) {
    if (areaHolds(m_ports.closed) || !areaHolds(m_ports.canCommunicate)) return;
    if (areaHolds(m_ports.blocked, areaAuthorId(post.author.id))) return;
    const ProtocolTime now = m_ports.now();
    // Purging comes before the look-up because erasing would invalidate `held`. A kept post that
    // has expired is thus gone, and a further copy with its id counts as new.
    std::erase_if(m_posts, [this, now](const AreaPost& kept) { return !live(kept, now); });
    const auto held =
        std::find_if(m_posts.begin(), m_posts.end(), [&post](const AreaPost& kept) { return kept.id == post.id; });
    // Settled before push_back, which may reallocate the list and leave `held` dangling.
    const bool isNew = held == m_posts.end();
    if (isNew) {
        m_posts.push_back(post);
        if (notify && post.voice && m_ports.newVoicePost) m_ports.newVoicePost(post);
    } else {
        *held = post;
    }
    if (isOwnAreaPost(post)) recordOwnAcceptances(post);
    // The oldest post that is no alert goes first, and the oldest alert only when nothing else is
    // left. With 128 alerts kept, a new ordinary post makes 129, is the only candidate and is
    // removed again at once.
    while (m_posts.size() > kMaxPosts) {
        const auto ordinary =
            std::find_if(m_posts.begin(), m_posts.end(), [](const AreaPost& kept) { return !kept.alert; });
        m_posts.erase(ordinary != m_posts.end() ? ordinary : m_posts.begin());
    }
    postsChanged();
    notifyAlert(post, isNew, notify);
}

void TransportPublicArea::recordOwnAcceptances(const AreaPost& post) {
    if (!m_ports.acceptances) return;
    std::vector<std::string> frames{post.id};
    // Updates are frames of their own with their own ids, so their acceptances are counted apart
    // from the post's.
    for (const AreaPost& update : post.updates()) frames.push_back(update.id);
    std::map<std::string, std::int64_t> counts = m_relayCounts.value();
    for (const std::string& frame : frames) {
        const auto count = m_ports.acceptances(frame);
        // A missing or zero count leaves an earlier one standing instead of overwriting it.
        if (count && *count > 0) counts.insert_or_assign(frame, *count);
    }
    setRelayCounts(std::move(counts));
}

void TransportPublicArea::postsChanged() {
    m_revision = m_revision.value() + 1;
    if (m_ports.changed) m_ports.changed();
}

void TransportPublicArea::setRelayCounts(std::map<std::string, std::int64_t> counts) {
    // An equal map ends here, so repeated receptions with unchanged counts wake no reader.
    // Otherwise the map is replaced as a whole and the area revision follows, but the `changed`
    // port is not called, as the posts are the same.
    if (counts == m_relayCounts.value()) return;
    m_relayCounts = std::move(counts);
    m_revision = m_revision.value() + 1;
}

std::optional<std::int64_t> TransportPublicArea::areaRelayCount(const std::string& frameId) const {
    const auto& counts = m_relayCounts.value();
    const auto found = counts.find(frameId);
    if (found == counts.end()) return std::nullopt;
    return found->second;
}

QPropertyNotifier TransportPublicArea::addRelayCountNotifier(std::function<void()> changed) {
    return m_relayCounts.addNotifier(std::move(changed));
}

QPropertyNotifier TransportPublicArea::addAreaChangeNotifier(std::function<void()> changed) {
    return m_revision.addNotifier(std::move(changed));
}

void TransportPublicArea::recordAreaRelayCount(const std::string& frameId, std::int64_t count,
                                               const std::vector<AreaPost>& history) {
    // A post and every one of its updates keep their counts while the post
    // is in the history.
    std::set<std::string> kept;
    for (const AreaPost& post : history) {
        kept.insert(post.id);
        for (const AreaPost& update : post.updates()) kept.insert(update.id);
    }
    // An unknown frame returns before the pruning, so it leaves the held counts untouched. With p1
    // and its update u1 in the history and counts p1=2, x=1, recording u1=3 gives p1=2, u1=3 and
    // drops x.
    if (!kept.contains(frameId)) return;
    std::map<std::string, std::int64_t> counts = m_relayCounts.value();
    std::erase_if(counts, [&kept](const auto& entry) { return !kept.contains(entry.first); });
    counts.insert_or_assign(frameId, count);
    setRelayCounts(std::move(counts));
}

void TransportPublicArea::clearAreaRelayCounts() { setRelayCounts({}); }

void TransportPublicArea::notifyAlert(const AreaPost& post, bool isNew, bool notify) {
    if (!post.alert || !areaHolds(m_ports.meshStarted) || isOwnAreaPost(post) || !m_ports.notifyAlert) return;
    // An ended alert skips these tests and goes to the port even if it is already known, hidden or
    // muted, or came with `notify` false. A running alert is passed on only the first time and
    // only while it can be seen.
    if (!post.ended()) {
        if (!isNew || !notify || areaHolds(m_ports.hidden, post.id)) return;
        const ProtocolTime now = m_ports.now();
        const bool shown = std::any_of(m_posts.begin(), m_posts.end(), [this, &post, now](const AreaPost& kept) {
            return kept.id == post.id && visible(kept, now);
        });
        if (!shown) return;
    }
    // The post is already stored and announced to the readers, so a failing notification is only
    // warned about and does not make the reception fail.
    try {
        m_ports.notifyAlert(post);
    } catch (const std::exception& error) {
        if (m_ports.warn) m_ports.warn(std::string("Area alert notification failed: ") + error.what());
    }
}

}  // namespace ulvox::transport
