/*
 * Publishes, retains, relays and exchanges public posts and their updates. Own posts go through
 * the m_publications chain, where they are checked, signed, retained, delivered and flooded;
 * arrivals enter at receivePost(), which limits rates, retains, delivers and relays. Posts live in
 * m_retained and in the store, while updates live in the journal, which calls back into
 * originalPublicPost() for the post they refer to. Neighbours catch up by inventory: a link is
 * offered ids, requests those it lacks, and gets answers only for ids noted as offered to it. The
 * shared frame tables supply the expiry that retainPublic() needs, so it must be recorded
 * beforehand.
 */
#include "ulvox_transport/mesh/mesh_public_area.h"

#include <algorithm>
#include <exception>
#include <regex>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_custody.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"

namespace ulvox {

namespace {

// Both keys are local notes on the outer frame. The deadline is added just to the stored text and
// erased when restore() or resumeOwnPost() takes the frame back, while the time of receipt also
// stays on the frame in memory.
constexpr const char* kPublicDeadlineKey = "_localDeadline";
constexpr const char* kPublicReceivedKey = "_localReceivedAt";

// Accepts exactly 24 letters, digits, underscores or hyphens, so 23 characters or a plus sign
// fail. The pattern is static so that it is built once.
bool publicAreaIsToken(const std::string& text) {
    static const std::regex pattern("^[A-Za-z0-9_-]{24}$");
    return std::regex_match(text, pattern);
}

// The cast drops the remainder, so 1999 microseconds become 1 ms and a positive lifetime is not
// rounded up beyond the local one.
std::int64_t publicAreaMs(std::chrono::microseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

// The journal's callbacks hold this object and its context by pointer, so the object must stay at
// its address while the journal lives. The initializer of m_updates reads m, which therefore has
// to be declared before it.
MeshPublicArea::MeshPublicArea(Parts parts)
    : m(std::move(parts)),
      m_updates(std::make_unique<AreaUpdateJournal>([context = &m.context] { return context->now(); },
                                                    [this](const std::string& id) { return originalPublicPost(id); },
                                                    m.updates)) {}

MeshPublicArea::~MeshPublicArea() = default;

// Reads the body once for later lookups and inventories. A frame with an unreadable body is still
// kept, with a null body, and originalPublicPost() and sendPublicInventory() pass over it.
MeshPublicArea::Retained MeshPublicArea::retained(ValueMap frame, ProtocolTime deadline, bool alert, MeshFrameKey key) {
    Retained entry{std::move(frame), deadline, alert, std::move(key), nullptr};
    try {
        // Reads entry.frame, because the parameter has already been moved from.
        entry.body = std::make_shared<const ValueMap>(MeshWire::body(entry.frame));
    } catch (const Error& error) {
        qCDebug(lcMesh) << "kept public post without a readable body:" << error.what();
    }
    return entry;
}

// Returns copies, so a caller can remove posts and wait in between without walking a map that
// changes under it.
std::vector<std::string> MeshPublicArea::retainedIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : m_retained) ids.push_back(id);
    return ids;
}

// The pointer leads into the map entry, so it must not be held across a wait during which the post
// may be removed.
const ValueMap* MeshPublicArea::retainedFrame(const std::string& id) const {
    const auto* entry = m_retained.find(id);
    return entry == nullptr ? nullptr : &entry->frame;
}

std::optional<ProtocolTime> MeshPublicArea::retainedDeadline(const std::string& id) const {
    const auto* entry = m_retained.find(id);
    if (entry == nullptr) return std::nullopt;
    return entry->deadline;
}

// Compares the whole key, not just the id, because another sender can use the same id. Posts are
// tried first, then updates, and an update whose key cannot be read counts as not held.
std::optional<ValueMap> MeshPublicArea::heldFrame(const MeshFrameKey& key) const {
    if (const auto* entry = m_retained.find(key.id); entry != nullptr && entry->key == key) return entry->frame;
    if (const auto* update = m_updates->frames().find(key.id)) {
        try {
            if (MeshFrameKey::ofBody(MeshWire::body(*update)) == key) return *update;
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Adds the accepted record to a kept post, or passes it to the journal when the key belongs to an
// update. Returns the changed frame, or none when the key is not held or the post went away during
// the write.
QCoro::Task<std::optional<ValueMap>> MeshPublicArea::recordCustody(MeshFrameKey key, ValueMap accepted) {
    std::optional<ValueMap> updated;
    if (const auto* entry = m_retained.find(key.id); entry != nullptr && entry->key == key) {
        ValueMap copy = entry->frame;
        copy.set("_accepted", accepted);
        // The second copy exists for the store alone: it gets the deadline, which the frame in
        // memory does without.
        ValueMap stored = copy;
        stored.set(kPublicDeadlineKey, isoTimeText(entry->deadline));
        auto putting = m.posts->put(key.id, MeshWire::storedText(stored));
        co_await putting;
        // The post may have gone while the store wrote.
        auto* now = m_retained.find(key.id);
        if (now == nullptr || !(now->key == key)) co_return updated;
        // The entry's body stays as it was read at retention, which relies on _accepted lying
        // outside the body.
        now->frame = copy;
        updated = std::move(copy);
        co_return updated;
    }
    if (!heldFrame(key)) co_return updated;
    auto recording = m_updates->recordCustody(key.id, std::move(accepted));
    updated = co_await recording;
    co_return updated;
}

// With the offers forgotten, an areaRequest over this link id gets no answer until a new inventory
// has been offered.
void MeshPublicArea::forgetLink(const std::string& linkId) {
    m_offeredInventory.erase(linkId);
    m_offeredFlagPosts.erase(linkId);
}

// Adds to the offers of the running round, while sendPublicInventory() starts a round by replacing
// the set.
void MeshPublicArea::noteOffered(const std::string& linkId, const std::vector<std::string>& ids) {
    auto& offered = m_offeredInventory[linkId];
    offered.insert(ids.begin(), ids.end());
}

// Null when the id is neither the current identity nor an alias the router still finds, so callers
// must test the result.
std::shared_ptr<const MeshIdentity> MeshPublicArea::signingIdentityFor(const std::string& id) const {
    if (id == m.context.ownId()) return m.context.sharedIdentity();
    return m.context.aliasRecipient(id);
}

ValueMap MeshPublicArea::publicAuthorMap(const MeshIdentity& identity, const std::optional<std::string>& name) const {
    // A name passed in wins over the profile callback, and the callback over this fallback. A
    // durable SOS passes its own name, so a later change of the profile name does not alter it.
    std::string shown = "Ulvoxen";
    if (name) {
        shown = *name;
    } else if (m.context.callbacks().publicProfile) {
        shown = m.context.callbacks().publicProfile().name;
    }
    return ValueMap{{"id", identity.id()}, {"name", shown}, {"identity", identity.publicKeys()}};
}

std::optional<AreaPost> MeshPublicArea::originalPublicPost(const std::string& id) const {
    const auto* entry = m_retained.find(id);
    // A post is gone at its exact deadline, even if prune() has not removed it yet.
    if (entry == nullptr || !entry->body || !(entry->deadline > m.context.now())) return std::nullopt;
    try {
        const auto& body = *entry->body;
        // The time of receipt comes from the saved stamp. Without a readable one it is worked back
        // from the deadline: a deadline of 12:00 with lifetimeMs 3600000 gives 11:00. With
        // neither, the deadline itself is used.
        ProtocolTime received = entry->deadline;
        const auto* receivedText = entry->frame.get(kPublicReceivedKey).text();
        const auto stored = receivedText == nullptr ? std::nullopt : parseIsoTime(*receivedText);
        if (stored) {
            received = *stored;
        } else if (const auto* lifetime = body.get("lifetimeMs").integer()) {
            received = entry->deadline - std::chrono::milliseconds(*lifetime);
        }
        return AreaPost::parse(body, received, entry->deadline);
    } catch (const Error& error) {
        qCDebug(lcMesh) << "retained post unreadable:" << error.what();
        return std::nullopt;
    }
}

// Posts that have expired or cannot be parsed are left out, so the history can be shorter than
// retainedIds().
std::vector<AreaPost> MeshPublicArea::publicHistory() const {
    std::vector<AreaPost> history;
    for (const auto& [id, entry] : m_retained) {
        if (auto post = originalPublicPost(id)) history.push_back(m_updates->decorate(*post));
    }
    return history;
}

std::size_t MeshPublicArea::estimatedAudience(AreaReach reach) const {
    std::size_t audience = 0;
    for (const auto& [id, peer] : m.routes.peers()) {
        if (!m.routes.hasRoute(id) || !peer.profile.visible) continue;
        // A peer without a known hop count is taken to be 7 hops away, so it counts only when the
        // reach covers at least 7.
        if (m.routes.routeHops(id).value_or(7) <= areaReachHops(reach)) ++audience;
    }
    return audience;
}

// Does nothing without a handler. An error from the handler goes on to the caller, which has to
// decide whether the rest of its work still runs.
QCoro::Task<void> MeshPublicArea::deliver(AreaPost post) {
    if (!m.onAreaPost) co_return;
    auto delivering = m.onAreaPost(std::move(post));
    co_await delivering;
}

// The started task uses this object, so it must not outlive it. An Error is logged and dropped
// inside the task, since the publisher no longer waits for the result.
void MeshPublicArea::disseminate(MeshFrame frame, std::optional<std::string> except) {
    // The flood is not awaited: the publication is done once the frame is kept.
    m.tasks.start(
        [this, frame = std::move(frame), except = std::move(except)]() -> QCoro::Task<void> {
            MeshFloodOptions options;
            options.except = except;
            try {
                auto flooding = m.flooding.flood(frame, std::move(options));
                co_await flooding;
            } catch (const Error& error) {
                qCDebug(lcMesh) << "public flood failed:" << error.what();
            }
        },
        "public flood");
}

// Without a tunnel the egress is a default value, and the two offer functions test m_tunnel
// themselves, so callers need no check of their own.
MeshPublicArea::Egress MeshPublicArea::captureEgress() const {
    return m_tunnel == nullptr ? Egress{} : m_tunnel->capturePublicTunnelEgress();
}

void MeshPublicArea::offer(const Egress& egress, const ValueMap& frame, const ValueMap& body) {
    if (m_tunnel != nullptr) m_tunnel->offerPublicTunnel(egress, frame, body);
}

void MeshPublicArea::offerLinkedSosCopies(const Egress& egress, const AreaPost& post) {
    if (m_tunnel != nullptr) m_tunnel->offerLinkedSosCopies(egress, post);
}

// --- Publishing -------------------------------------------------------------

QCoro::Task<AreaPost> MeshPublicArea::publish(std::string text, bool alert, MeshPublishOptions options) {
    // Captured before the wait in the chain: a clearing meanwhile retires it.
    auto egress = captureEgress();
    // The lambda owns the arguments until the chain runs it, and is mutable so that it can move
    // them on into the step.
    auto published = m_publications.run([this, text = std::move(text), alert, options = std::move(options),
                                         egress = std::move(egress)]() mutable -> QCoro::Task<AreaPost> {
        auto step = publishStep(std::move(text), alert, std::move(options), std::move(egress));
        auto post = co_await step;
        co_return post;
    });
    auto post = co_await published;
    co_return post;
}

// Bad or repeated input is refused before anything is changed. The signed frame is then retained,
// and only afterwards are the rate time set, the post linked and delivered, and the flood started.
// A publication that fails up to retention therefore does not use up the rate limit.
QCoro::Task<AreaPost> MeshPublicArea::publishStep(std::string text, bool alert, MeshPublishOptions options,
                                                  Egress egress) {
    if (options.aid && (alert || options.sos || options.point)) throw ArgumentError(kAidNeedsPlainPost);
    // Voice data and the function that persists it must come together: the comparison differs when
    // just one of them is given. Both are limited to a close-reach post that is neither an alert
    // nor an SOS.
    if (options.voice.has_value() != static_cast<bool>(options.persistVoice) ||
        (options.voice && (options.reach != AreaReach::close || alert || options.sos))) {
        throw ArgumentError(kVoiceNeedsDirectScope);
    }
    // One of these four fields is enough to make the SOS durable, and then all four are required.
    // Giving sosId alone, for example, throws.
    const bool durable = options.sosId || options.sosAlias || options.sosName || options.sosCreated;
    if (durable) {
        const bool complete = options.sosId && options.sosAlias && options.sosName && options.sosCreated;
        if (!complete || !options.sos || !alert || !publicAreaIsToken(*options.sosId) || options.sosName->empty() ||
            utf16Length(*options.sosName) > kSosNameLength) {
            throw ArgumentError(kInvalidDurableSos);
        }
    }
    std::shared_ptr<const MeshIdentity> identity = m.context.sharedIdentity();
    // A durable SOS keeps the identity it was created under, even if the current one has changed
    // since. If the router no longer finds that alias, the pointer is null and the next line stops
    // the publication.
    if (options.sosAlias && *options.sosAlias != identity->id()) identity = m.context.aliasRecipient(*options.sosAlias);
    if (!identity) throw StateError(kSosIdentityUnavailable);
    // Trimmed before the comparison below, so a retry that differs just in outer white space still
    // matches.
    const std::string trimmed(trimWhiteSpace(text));

    if (options.sosId) {
        // The same SOS id again is treated as a retry. If author, text, name and place match, the
        // kept post is returned without a new frame, delivery or flood. Other content is refused,
        // because one id stands for one post.
        if (const auto retained = originalPublicPost(*options.sosId)) {
            // Places are compared as JSON text, with null for a missing one, so no location
            // matches only no location.
            const auto locationText = [](const std::optional<SharedLocation>& point) {
                return point ? toJsonText(point->toJson()) : std::string("null");
            };
            if (retained->author.id == identity->id() && retained->sos && retained->text == trimmed &&
                retained->author.name == *options.sosName &&
                locationText(retained->location) == locationText(options.point)) {
                auto repeated = m_updates->decorate(*retained);
                co_return repeated;
            }
            throw StateError(kSosDifferentContent);
        }
        // The key was seen but the post is no longer kept, so it has been dropped since. Sending
        // it again would be of little use, as receivePost() discards a key it has already seen.
        if (m.frames.seen().contains(MeshFrameKey{identity->id(), *options.sosId})) {
            throw StateError(kSosNoLongerRetained);
        }
    }
    const auto now = m.context.now();
    // Alerts and ordinary posts have separate times, so a recent post does not hold an alert back.
    // Exactly one interval later is allowed again.
    if (alert ? (m_lastPublicAlert && now - *m_lastPublicAlert < kAlertInterval)
              : (m_lastPublicPost && now - *m_lastPublicPost < kPostInterval)) {
        throw StateError(kRateLimit);
    }

    // An SOS id goes before a voice id, and a new id is made only when neither is given.
    const std::string id = options.sosId ? *options.sosId : options.voiceId ? *options.voiceId : m.context.newFrameId();
    std::chrono::microseconds lifetime = alert ? kAlertLifetime : kPostLifetime;
    if (options.sosCreated) {
        // A durable SOS lives for what is left since its creation: created 10 minutes ago, it gets
        // kAlertLifetime less 10 minutes. A creation time in the future is refused in the same way
        // as an expired one.
        const auto elapsed = now - *options.sosCreated;
        if (elapsed < std::chrono::microseconds::zero() || elapsed >= lifetime) throw StateError(kSosExpired);
        lifetime -= elapsed;
    }
    ValueMap body;
    body.append("version", 4);
    body.append("kind", "public");
    body.append("id", id);
    body.append("profile", publicAuthorMap(*identity, options.sosName));
    body.append("text", trimmed);
    if (options.express && !alert) body.append("express", *options.express);
    if (options.aid) body.append("aid", options.aid->toJson());
    if (options.voice) {
        body.append("areaVoice", options.voice->toJson());
        // The stated reach of a voice post stays close. receivePost() relays up to the larger of
        // the reach and the post's voiceFastReach, so the post can travel farther than its reach
        // says.
        body.append("voiceFastReach", 7);
    }
    body.append("alert", alert);
    if (options.sos) body.append("sos", true);
    if (alert) body.append("wantCustody", true);
    // An alert goes out with a reach of 7 hops, whatever options.reach says.
    body.append("reach", alert ? 7 : areaReachHops(options.reach));
    body.append("lifetimeMs", publicAreaMs(lifetime));
    if (options.point) {
        ValueMap location;
        // The E7 values are degrees times ten million, so 481234567 becomes 48.1234567.
        location.append("latitude", static_cast<double>(options.point->latitudeE7()) / 10'000'000);
        location.append("longitude", static_cast<double>(options.point->longitudeE7()) / 10'000'000);
        const auto pointJson = options.point->toJson();
        for (const auto& [key, value] : *pointJson.map()) location.append(key, value);
        body.append("location", location);
    }
    const auto deadline = now + lifetime;
    // The own body goes through the same parser that receivePost() uses, so a body it refuses
    // throws here, before anything is signed or stored.
    const auto post = AreaPost::parse(body, now, deadline);
    MeshFrame frame;
    frame.map = MeshWire::sign(body, *identity);
    frame.key = MeshFrameKey{identity->id(), id};

    // retainPublic() takes the deadline from this table and refuses a key without one, so the
    // entry has to come first. It is taken out again below if the post is not kept.
    m.frames.expiry().insert_or_assign(frame.key, deadline);
    // The exception is carried out of the handler, so that the cleanup below serves a thrown error
    // and a plain refusal alike.
    std::exception_ptr failure;
    bool kept = false;
    try {
        auto retaining = retainPublic(id, frame.map, frame.key, false, {}, options.persistVoice);
        kept = co_await retaining;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !kept) {
        if (!m.context.isDisposed()) m.frames.expiry().erase(frame.key);
        if (failure) std::rethrow_exception(failure);
        throw StateError(kUpdateUnavailable);
    }
    (alert ? m_lastPublicAlert : m_lastPublicPost) = now;
    // Marked only once the frame is kept. Marked earlier, a failed durable SOS could not be tried
    // again, because the seen check above would refuse its id.
    m.frames.markSeen(frame.key, now);
    AreaPost shown = post;
    // Listeners and the tunnel get the post as link() returns it, while the caller gets the post
    // as first parsed.
    if (const auto original = originalPublicPost(id)) {
        auto linking = m_updates->link(*original);
        shown = co_await linking;
    }
    offerLinkedSosCopies(egress, shown);
    offer(egress, frame.map, body);
    auto delivering = deliver(shown);
    co_await delivering;
    disseminate(std::move(frame));
    co_return post;
}

QCoro::Task<AreaPost> MeshPublicArea::publishUpdate(std::string ref, std::string text, std::optional<std::string> id,
                                                    AuthorUpdateStatus status) {
    // Captured before the step waits for its turn, as in publish().
    auto egress = captureEgress();
    auto published = m_publications.run([this, ref = std::move(ref), text = std::move(text), id = std::move(id), status,
                                         egress = std::move(egress)]() mutable -> QCoro::Task<AreaPost> {
        auto step = publishUpdateStep(std::move(ref), std::move(text), std::move(id), status, std::move(egress));
        auto post = co_await step;
        co_return post;
    });
    auto post = co_await published;
    co_return post;
}

// The update takes its author, alert and SOS flags, reach and deadline from the kept post, so it
// states no longer life and no wider reach than the post has. Retries are recognised before the
// rate limits are tested, so repeating a kept update does not count against them.
QCoro::Task<AreaPost> MeshPublicArea::publishUpdateStep(std::string ref, std::string text,
                                                        std::optional<std::string> id, AuthorUpdateStatus status,
                                                        Egress egress) {
    const auto original = originalPublicPost(ref);
    if (!original || m.context.isDisposed()) throw StateError(kOriginalUnavailable);
    const std::string updateId = id ? *id : m.context.newFrameId();
    if (!publicAreaIsToken(updateId)) throw ArgumentError(kInvalidUpdateId);
    const std::string trimmed(trimWhiteSpace(text));
    const auto now = m.context.now();
    if (const auto* kept = m_updates->frames().find(updateId)) {
        const auto body = MeshWire::body(*kept);
        // The same reference, status and text under a kept id mean a retry, which is answered from
        // the kept frame. A difference in one of them is refused.
        const auto update = AuthorUpdate::tryParse(body.get("update"));
        if (update && update->reference == ref && update->status == status && body.get("text") == Value(trimmed)) {
            auto repeated = AreaPost::parse(body, now, m_updates->relayDeadline(updateId).value_or(now));
            co_return repeated;
        }
        throw StateError(kUpdateDifferentContent);
    }
    // An update is signed by the post's author: only a frame of that sender
    // under the id takes it, never another sender's frame under the same id.
    if (m.frames.seen().contains(MeshFrameKey{original->author.id, updateId}) || m_retained.contains(updateId) ||
        m_updates->decorate(*original).ended()) {
        throw StateError(kUpdateUnavailable);
    }
    // The post may have been published under an alias, so the signer is looked up by the post's
    // author id and not taken from the current identity.
    const auto identity = signingIdentityFor(original->author.id);
    if (!identity || !original->author.identity) throw StateError(kOriginalIdentityUnavailable);
    // The body below repeats the keys of the original post, so the signature has to be made with
    // exactly those keys. Both the signing and the recipient key must match.
    const auto keys = identity->publicKeys();
    if (keys.get("signing") != original->author.identity->get("signing") ||
        keys.get("recipient") != original->author.identity->get("recipient")) {
        throw StateError(kOriginalIdentityUnavailable);
    }
    // Only an informational update has to wait for the posting interval. One that ends the post
    // may follow at once, though the window below still limits it.
    if (status == AuthorUpdateStatus::info &&
        (original->alert ? (m_lastPublicAlert && now - *m_lastPublicAlert < kAlertInterval)
                         : (m_lastPublicPost && now - *m_lastPublicPost < kPostInterval))) {
        throw StateError(kRateLimit);
    }
    // A sliding window for each signing identity: times that are kUpdateWindow old or older leave
    // at the front, and those that remain are counted against kUpdatesPerWindow.
    auto& window = m_ownUpdates[identity->id()];
    while (!window.empty() && now - window.front() >= kUpdateWindow) window.pop_front();
    if (window.size() >= kUpdatesPerWindow) throw StateError(kRateLimit);

    ValueMap body;
    body.append("version", 4);
    body.append("kind", "public");
    body.append("id", updateId);
    body.append("profile", ValueMap{{"id", original->author.id},
                                    {"name", original->author.name},
                                    {"identity", *original->author.identity}});
    body.append("text", trimmed);
    body.append("alert", original->alert);
    if (original->sos) body.append("sos", true);
    body.append("reach", areaReachHops(original->reach));
    // The lifetime is what the post has left: with two hours to go, lifetimeMs is 7200000.
    body.append("lifetimeMs", publicAreaMs(original->deadline - now));
    body.append("update", AuthorUpdate{ref, status}.toJson());
    if (original->alert && status != AuthorUpdateStatus::info) body.append("wantCustody", true);
    const auto post = AreaPost::parse(body, now, original->deadline);
    MeshFrame frame;
    frame.map = MeshWire::sign(body, *identity);
    frame.key = MeshFrameKey{identity->id(), updateId};
    auto retaining = m_updates->retain(frame.map, original->deadline);
    const auto admission = co_await retaining;
    // A refusal by the journal comes before the shared tables, the window and the rate time are
    // touched, so a refused update leaves them unchanged.
    if (!admission.admitted) throw StateError(kUpdateUnavailable);
    if (m.context.isDisposed()) co_return post;
    // The expiry is recorded after retention here, unlike in publishStep(). The journal is given
    // the deadline directly and may then name a relay deadline of its own.
    m.frames.expiry().insert_or_assign(frame.key, m_updates->relayDeadline(updateId).value_or(original->deadline));
    m.frames.markSeen(frame.key, now);
    m_ownUpdates[identity->id()].push_back(now);
    // An informational update also starts the interval anew for ordinary posts or alerts,
    // whichever its original is.
    if (status == AuthorUpdateStatus::info) (original->alert ? m_lastPublicAlert : m_lastPublicPost) = now;
    // The journal can admit an update without returning a post, and then there is nothing to
    // deliver.
    if (admission.post) {
        auto delivering = deliver(*admission.post);
        co_await delivering;
    }
    // The tunnel gets the journal's own copy, and only if the journal still holds it after the
    // delivery.
    if (const auto* kept = m_updates->frames().find(updateId)) offer(egress, *kept, body);
    disseminate(std::move(frame));
    co_return post;
}

QCoro::Task<AreaPost> MeshPublicArea::runPublication(std::function<QCoro::Task<AreaPost>()> step) {
    auto published = m_publications.run(std::move(step));
    auto post = co_await published;
    co_return post;
}

// Meant for a step that already runs through runPublication(). It goes straight to publishStep(),
// because publish() would enter the chain a second time and could wait for its own caller. The
// post is not an alert.
QCoro::Task<AreaPost> MeshPublicArea::publishInChain(std::string text, MeshPublishOptions options) {
    auto step = publishStep(std::move(text), false, std::move(options), captureEgress());
    auto post = co_await step;
    co_return post;
}

// Looks in memory first and then in the store. A frame from the store still carries its saved
// deadline, which resumeOwnPost() removes.
QCoro::Task<std::optional<ValueMap>> MeshPublicArea::retainedOrStoredFrame(std::string id) {
    std::optional<ValueMap> found;
    if (const auto* entry = m_retained.find(id)) {
        found = entry->frame;
        co_return found;
    }
    if (!m.posts) co_return found;
    auto loading = m.posts->load();
    const auto texts = co_await loading;
    // Reads at most kStoredScanLimit texts, from the end of the list backwards. With a limit of
    // 100 and 250 texts, first is 150 and the loop reads indexes 249 down to 150.
    const std::size_t first = texts.size() > kStoredScanLimit ? texts.size() - kStoredScanLimit : 0;
    for (std::size_t index = texts.size(); index > first; --index) {
        try {
            auto frame = MeshWire::restore(texts[index - 1]);
            if (MeshWire::body(frame).get("id") == Value(id)) {
                found = std::move(frame);
                co_return found;
            }
        } catch (const Error& error) {
            // A damaged text is passed over, so it does not hide the ones before it.
            qCDebug(lcMesh) << "stored public frame skipped:" << error.what();
        }
    }
    co_return found;
}

QCoro::Task<AreaPost> MeshPublicArea::resumeOwnPost(MeshFrameKey key, ValueMap frame, ProtocolTime deadline,
                                                    ProtocolTime receivedAt, AreaPost post) {
    // The saved deadline is a local note and must not go out with the flood below.
    frame.erase(kPublicDeadlineKey);
    m.frames.expiry().insert_or_assign(key, deadline);
    // Enters the post in memory without writing it to the store. The alert flag is false, so
    // evictPublicOverflow() treats it as an ordinary post.
    m_retained.assign(key.id, retained(frame, deadline, false, key));
    m.frames.markSeen(key, m.context.now());
    // The post counts for the rate limit from the time it was received. The time moves forward
    // only, so resuming an old post does not shorten the wait after a newer one.
    if (!m_lastPublicPost || *m_lastPublicPost < receivedAt) m_lastPublicPost = receivedAt;
    auto evicting = evictPublicOverflow();
    co_await evicting;
    // The post is already kept, so a failing handler is logged and the flood still goes out.
    // Cancellation is passed on and ends the work.
    try {
        auto delivering = deliver(post);
        co_await delivering;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCWarning(lcMesh) << "public voice post not handed over:" << error.what();
    }
    MeshFrame flooded;
    flooded.map = std::move(frame);
    flooded.key = std::move(key);
    disseminate(std::move(flooded));
    co_return post;
}

// A token bucket: time passed, multiplied by kExternalRefillRate, fills it up to
// kExternalBudgetUs, and a publication takes kExternalCostUs out. At a rate of 2, three seconds
// would add six seconds of budget. The first call just starts the clock, and a clock that went
// back adds nothing.
bool MeshPublicArea::reserveExternalPublic(ProtocolTime now) {
    if (!m_externalRefilledAt || now > *m_externalRefilledAt) {
        if (m_externalRefilledAt) {
            // Capped before the multiplication, so a very long pause cannot make the product
            // overflow.
            const auto elapsed = std::min<std::int64_t>((now - *m_externalRefilledAt).count(), kExternalRefillCapUs);
            m_externalBudget = std::min(kExternalBudgetUs, m_externalBudget + kExternalRefillRate * elapsed);
        }
        m_externalRefilledAt = now;
    }
    if (m_externalBudget < kExternalCostUs) return false;
    m_externalBudget -= kExternalCostUs;
    return true;
}

QCoro::Task<void> MeshPublicArea::publishExternalPublic(std::function<bool()> admitted,
                                                        std::function<QCoro::Task<void>()> publication) {
    auto published = m_publications.run(
        [this, admitted = std::move(admitted), publication = std::move(publication)]() -> QCoro::Task<void> {
            // Admission is tested inside the chain, because it may have ended while the
            // publication waited for its turn. The test comes before budget is taken.
            if (m.context.isDisposed() || !meshCurrencyHolds(admitted, "public")) throw StateError(kExternalRetired);
            const auto now = m.context.now();
            if (m.context.isDisposed() || !meshCurrencyHolds(admitted, "public")) throw StateError(kExternalRetired);
            if (!reserveExternalPublic(now)) throw StateError(kRateLimit);
            std::exception_ptr failure;
            try {
                auto publishing = publication();
                co_await publishing;
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // A failed publication gets its cost back. The cap is needed because the bucket
                // may have been refilled since.
                m_externalBudget = std::min(kExternalBudgetUs, m_externalBudget + kExternalCostUs);
                std::rethrow_exception(failure);
            }
        });
    co_await published;
}

// --- Retention --------------------------------------------------------------

QCoro::Task<bool> MeshPublicArea::retainPublic(
    std::string id, ValueMap frame, MeshFrameKey key, bool received, std::function<bool()> ingress,
    std::function<QCoro::Task<void>(std::string, std::string)> persistVoice) {
    // Writes to the store first and enters m_retained afterwards, so a refused write leaves no
    // post in memory. The write goes through persistVoice if that is given, through the guarded
    // write if there is an ingress check, and through a plain write otherwise. False means that
    // this call has not kept the post.
    const auto deadline = m.frames.expiryOf(key);
    if (!m.posts) co_return false;
    // One post per identifier: a frame of another sender under a kept id
    // never replaces the post everybody already holds.
    if (!deadline || m_retained.contains(id) || !m_retainingPublic.insert(key).second) co_return false;
    // The key stays in m_retainingPublic while the store writes, so the same frame arriving over a
    // second link is refused meanwhile. The destructor takes it out however the coroutine ends; a
    // key left behind would block that frame from then on.
    struct Release {
        MeshPublicArea& area;
        MeshFrameKey key;
        ~Release() { area.m_retainingPublic.erase(key); }
    } release{*this, key};

    ValueMap copy = frame;
    if (received) {
        const auto* hops = frame.get("hops").integer();
        // Counts the hop to this device: a frame that arrives with hops 2 is kept with 3, and one
        // without the field with 1. An own post keeps its frame as signed.
        copy.set("hops", (hops == nullptr ? 0 : *hops) + 1);
    }
    copy.set(kPublicReceivedKey, isoTimeText(m.context.now()));
    // Custody is prepared for frames that came over a mesh link, and not for own posts or for
    // those with an ingress check.
    if (received && !ingress) m.custody.prepare(copy, frame);
    ValueMap stored = copy;
    // The deadline goes into the stored copy only; in memory it is kept in its own field of the
    // entry.
    stored.set(kPublicDeadlineKey, isoTimeText(*deadline));
    auto text = MeshWire::storedText(stored);
    if (persistVoice) {
        auto persisting = persistVoice(id, std::move(text));
        co_await persisting;
    } else if (ingress) {
        // Tested before the write and also handed to putGuarded(), because the ingress can end
        // while the store is at work.
        if (!meshCurrencyHolds(ingress, "public")) co_return false;
        auto committing = m.posts->putGuarded(id, std::move(text), ingress, {});
        if (!co_await committing) co_return false;
    } else {
        auto putting = m.posts->put(id, std::move(text));
        co_await putting;
    }
    // The text may already be in the store at this point, where a later restore() can find it.
    if (m.context.isDisposed()) co_return false;
    // Read before copy is moved into the entry.
    const bool alert = MeshWire::body(copy).get("alert").isTrue();
    m_retained.assign(id, retained(std::move(copy), *deadline, alert, key));
    auto evicting = evictPublicOverflow();
    co_await evicting;
    // Follows the eviction, since a post that has just gone may have had updates in the journal.
    auto pruning = m_updates->prune();
    co_await pruning;
    // With an ingress check the key is marked as soon as the post is kept. Without one the caller
    // does it: publishStep() after this returns, receivePost() after delivery.
    if (ingress) m.frames.markSeen(key, m.context.now());
    co_return true;
}

// The store goes first: if it throws, the post is still in m_retained and can be removed by a
// later call. The id is taken by value so that it lasts through the wait.
QCoro::Task<void> MeshPublicArea::removeRetained(std::string id) {
    auto removing = m.posts->remove(id);
    co_await removing;
    m_retained.erase(id);
}

QCoro::Task<void> MeshPublicArea::evictPublicOverflow() {
    while (m_retained.size() > kRetainedLimit) {
        const auto now = m.context.now();
        // The first entry that is not an alert or has expired is the victim; if all are live
        // alerts, the first entry goes. In the order alert, post, alert, the post in the middle is
        // removed.
        std::string victim = m_retained.begin()->first;
        for (const auto& [id, entry] : m_retained) {
            if (!entry.alert || !(entry.deadline > now)) {
                victim = id;
                break;
            }
        }
        // The victim is chosen anew after each removal, because the map can change during the
        // wait.
        auto removing = removeRetained(victim);
        co_await removing;
    }
}

QCoro::Task<void> MeshPublicArea::clearPublicHistory() {
    if (!m.posts || !m.updates) co_return;
    // A new allocation differs in address from a generation still held elsewhere, so the pointer
    // itself can tell generations apart although the number is the same.
    m_publicGeneration = std::make_shared<const int>(0);
    ++m_publicClears;
    // A counter instead of a flag lets clearings overlap: it returns to zero only when the last
    // one ends. The destructor lowers it even if a step below throws.
    struct Clearing {
        std::size_t& clears;
        ~Clearing() { --clears; }
    } clearing{m_publicClears};
    // Receptions are drained before the ids are listed, so that posts they still add are removed
    // as well.
    if (m_tunnel != nullptr) {
        auto draining = m_tunnel->drainReceptions();
        co_await draining;
    }
    if (m_flags != nullptr) {
        auto clearingFlags = m_flags->clearPostFlags();
        co_await clearingFlags;
    }
    for (const auto& id : retainedIds()) {
        auto removing = removeRetained(id);
        co_await removing;
    }
    auto clearingUpdates = m_updates->clear();
    co_await clearingUpdates;
    // With the offers gone, an areaRequest that comes late for an id offered before the clearing
    // is not answered.
    m_offeredInventory.clear();
    m_offeredFlagPosts.clear();
}

// The order matters. Posts are restored first, then the journal starts, and only then are saved
// updates recovered, because the journal looks up their posts here. Listeners are served last, so
// they get the posts with their updates applied.
QCoro::Task<void> MeshPublicArea::restore() {
    auto loading = m.posts->load();
    const auto texts = co_await loading;
    const auto now = m.context.now();
    // An update found among the stored posts. It waits here until the posts are loaded, goes to
    // the journal and is then removed from the post store, even when the journal refuses it with
    // an Error.
    struct SetAside {
        std::string id;
        ValueMap frame;
        ProtocolTime deadline;
    };
    std::vector<SetAside> updates;
    for (const auto& text : texts) {
        std::optional<std::string> id;
        // The outcome is noted in flags and acted on after the try block, because co_await is not
        // allowed inside a catch handler.
        bool keep = false;
        bool setAside = false;
        try {
            auto frame = MeshWire::restore(text);
            const auto body = MeshWire::body(frame);
            // Set before the checks that can throw, so a text refused later can still be removed
            // from the store. A text without a readable id stays there.
            if (const auto* bodyId = body.get("id").text()) id = *bodyId;
            const auto* deadlineText = frame.get(kPublicDeadlineKey).text();
            const auto deadline = deadlineText == nullptr ? std::nullopt : parseIsoTime(*deadlineText);
            frame.erase(kPublicDeadlineKey);
            const auto* lifetime = body.get("lifetimeMs").integer();
            const auto* profile = body.get("profile").map();
            const auto* keys = profile == nullptr ? nullptr : profile->get("identity").map();
            // Saved text has to prove itself like an arriving frame: the id must follow from the
            // keys and the signature must verify. The deadline may not have passed, nor lie
            // farther ahead than the signed lifetime. With lifetimeMs 3600000, a deadline 61
            // minutes ahead is refused and one 59 minutes ahead is accepted.
            if (!id || !deadline || lifetime == nullptr || keys == nullptr || body.get("kind") != Value("public") ||
                *deadline < now || publicAreaMs(*deadline - now) > *lifetime ||
                profile->get("id") != Value(MeshIdentity::publicId(*keys)) || !MeshWire::verify(frame, *keys)) {
                throw FormatError("Invalid saved public post");
            }
            const auto post = AreaPost::parse(body, now, *deadline);
            const MeshFrameKey key{post.author.id, post.id};
            if (post.isUpdate()) {
                updates.push_back(SetAside{*id, std::move(frame), *deadline});
                keep = true;
                setAside = true;
            } else if (!m_retained.contains(*id)) {
                m_retained.assign(*id, retained(frame, *deadline, post.alert, key));
                // These entries make a restored post known to the router, so receivePost()
                // recognises a copy that arrives again.
                m.frames.expiry().insert_or_assign(key, *deadline);
                m.frames.markSeen(key, now);
                keep = true;
            }
        } catch (const Error& error) {
            qCDebug(lcMesh) << "saved public post refused:" << error.what();
        }
        if (!keep && id) {
            auto removing = m.posts->remove(*id);
            co_await removing;
        }
        // Evicting after each post keeps the map from growing far past its limit while the store
        // is loaded.
        if (keep && !setAside) {
            auto evicting = evictPublicOverflow();
            co_await evicting;
            // The eviction may have taken this very post, so it is looked up again and custody
            // hears of it only if it is still kept.
            if (const auto* entry = m_retained.find(*id)) m.custody.notify(entry->key, entry->frame);
        }
    }
    auto starting = m_updates->start();
    co_await starting;
    for (auto& update : updates) {
        try {
            auto recovering = m_updates->recover(update.frame, update.deadline);
            co_await recovering;
        } catch (const Error& error) {
            qCDebug(lcMesh) << "saved public update refused:" << error.what();
        }
        auto removing = m.posts->remove(update.id);
        co_await removing;
    }
    // Enters the journal's updates in the shared tables, so that copies arriving again count as
    // seen. An update without a relay deadline expires at once.
    for (const auto& id : m_updates->ids()) {
        const auto* frame = m_updates->frames().find(id);
        if (frame == nullptr) continue;
        try {
            const auto key = MeshFrameKey::ofBody(MeshWire::body(*frame));
            m.frames.expiry().insert_or_assign(key, m_updates->relayDeadline(id).value_or(now));
            m.frames.markSeen(key, now);
            m.custody.notify(key, *frame);
        } catch (const Error& error) {
            qCDebug(lcMesh) << "kept update unreadable:" << error.what();
        }
    }
    for (auto& post : publicHistory()) {
        auto delivering = deliver(std::move(post));
        co_await delivering;
    }
}

QCoro::Task<void> MeshPublicArea::prune() {
    const auto now = m.context.now();
    // Works on copied ids and looks each one up again, since removals wait and the map can change
    // meanwhile. A post whose deadline is exactly now is removed.
    for (const auto& id : retainedIds()) {
        const auto* entry = m_retained.find(id);
        if (entry == nullptr || entry->deadline > now) continue;
        auto removing = removeRetained(id);
        co_await removing;
    }
    auto pruning = m_updates->prune();
    co_await pruning;
}

QCoro::Task<void> MeshPublicArea::close() {
    auto closing = m_updates->close();
    co_await closing;
}

// --- Ingress ----------------------------------------------------------------

QCoro::Task<void> MeshPublicArea::receivePost(MeshPublicArrival arrival) {
    // The path is: drop what was seen, parse, claim the rates, retain, offer to the tunnel,
    // deliver, relay and answer custody. A frame stopped by a rate or refused by retention is not
    // marked as seen, so a later copy gets another try.
    auto& a = arrival;
    const bool fromTunnel = static_cast<bool>(a.tunnelCurrent);
    // True for a frame from a mesh link, which has no tunnel to check. For a tunnel frame it is
    // asked again after waits, because the tunnel may have ended in the meantime.
    const auto tunnelHolds = [&a] { return !a.tunnelCurrent || meshCurrencyHolds(a.tunnelCurrent, "public"); };
    // A known frame still goes to the custody step, as a new one does at the end, unless it came
    // through the tunnel.
    if (m.frames.seen().contains(a.key)) {
        if (!fromTunnel) {
            auto custody = m.custody.send(a.linkId, a.key, a.outer);
            co_await custody;
        }
        co_return;
    }
    // Whatever came through the tunnel never goes back to it.
    if (fromTunnel) a.outer.set("_localBitchatOrigin", true);
    // Parsing comes before the rates are claimed, so a body that is no valid post throws without
    // using up an allowance.
    const auto post = AreaPost::parse(a.body, m.context.now(), a.expiry);
    ValueMap forwarded = a.outer;
    // Only the forwarded copy counts this hop. a.outer keeps the count it came with, because
    // retainPublic() adds the hop itself and would otherwise count it twice.
    forwarded.set("hops", a.hops + 1);
    const auto reachHops = std::max(areaReachHops(post.reach), post.voiceFastReach);
    if (post.isUpdate()) {
        // Updates have a rate key of their own, so they do not use up the sender's allowance for
        // posts. The allowance of the link is shared by both.
        if (!m.admissions.claimPublicRate("update:" + a.sender, false)) co_return;
        if (!m.admissions.claimPublicRate("link:" + a.linkId, false, kLinkRate)) co_return;
        // Prepared before the journal keeps the frame, so the kept copy includes it. For posts
        // retainPublic() does this.
        if (!fromTunnel) m.custody.prepare(forwarded, a.outer);
        auto retaining = m_updates->retain(forwarded, a.expiry, a.tunnelCurrent);
        const auto admission = co_await retaining;
        if (!admission.admitted || m.context.isDisposed()) co_return;
        // The relay deadline named by the journal replaces the arrival's expiry where there is
        // one.
        m.frames.expiry().insert_or_assign(a.key, m_updates->relayDeadline(post.id).value_or(a.expiry));
        m.frames.markSeen(a.key, m.context.now());
        if (!tunnelHolds()) co_return;
        offer(a.egress, forwarded, a.body);
        if (admission.post) {
            auto delivering = deliver(*admission.post);
            co_await delivering;
        }
    } else {
        if (!m.admissions.claimPublicRate(a.sender, post.alert)) co_return;
        if (!m.admissions.claimPublicRate("link:" + a.linkId, false, kLinkRate)) co_return;
        auto retaining = retainPublic(post.id, a.outer, a.key, true, a.tunnelCurrent);
        if (!co_await retaining) co_return;
        if (!tunnelHolds()) co_return;
        offer(a.egress, forwarded, a.body);
        // Neighbours may have offered flags before this post was kept, so they are asked again
        // now. The link ids are copied because the map can change during the waits.
        if (m_flags != nullptr) {
            std::vector<std::string> offering;
            for (const auto& [linkId, offered] : m_offeredFlagPosts) offering.push_back(linkId);
            for (const auto& linkId : offering) {
                auto requesting = m_flags->requestKnownFlags(linkId);
                co_await requesting;
            }
        }
        // Looked up again after the waits: an eviction or a clearing may have removed the post,
        // and then it is neither delivered nor relayed.
        const auto original = originalPublicPost(post.id);
        if (!original) co_return;
        auto linking = m_updates->link(*original);
        const auto linked = co_await linking;
        if (!tunnelHolds()) co_return;
        offerLinkedSosCopies(a.egress, linked);
        auto delivering = deliver(linked);
        co_await delivering;
        // Marked after delivery for frames from a link. While the post is kept, retainPublic()
        // refuses a second copy by its id, so the post is not delivered twice in the meantime.
        m.frames.markSeen(a.key, m.context.now());
    }
    if (m.context.isDisposed() || !tunnelHolds()) co_return;
    // The next device would be one hop farther on. With reach 1 and voiceFastReach 7 the limit is
    // 7: a frame that arrived with hops 5 is sent on, as 6 is below 7, and one with hops 6 is not.
    if (a.hops + 1 < reachHops) {
        MeshFloodOptions options;
        options.except = a.linkId;
        options.current = a.tunnelCurrent;
        options.body = std::make_shared<const ValueMap>(a.body);
        MeshFrame frame;
        frame.map = forwarded;
        frame.key = a.key;
        auto flooding = m.flooding.flood(std::move(frame), std::move(options));
        co_await flooding;
    }
    if (fromTunnel) co_return;
    auto custody = m.custody.send(a.linkId, a.key, a.outer);
    co_await custody;
}

QCoro::Task<void> MeshPublicArea::sendPublicInventory(std::string linkId) {
    const auto now = m.context.now();
    std::vector<std::string> alerts;
    std::vector<std::string> others;
    // Walks from the newest entry to the oldest and later puts alerts in front, so the cut drops
    // the oldest ordinary posts first. With room for three, two alerts and five posts give both
    // alerts and the newest post.
    for (auto entry = m_retained.end(); entry != m_retained.begin();) {
        --entry;
        const auto& [id, retained] = *entry;
        // An entry without a readable body cannot be tested against the link below, so it is not
        // offered.
        if (!(retained.deadline > now) || !retained.body) continue;
        if (!m.links.publicLinkAllowed(retained.frame, *retained.body, linkId, false)) continue;
        (retained.alert ? alerts : others).push_back(id);
    }
    std::vector<std::string> offered = alerts;
    offered.insert(offered.end(), others.begin(), others.end());
    if (offered.size() > kInventoryPosts) offered.resize(kInventoryPosts);
    // Noted before the inventory is sent, so a request that comes back quickly finds its ids.
    // Replacing the set withdraws what was offered in an earlier round.
    m_offeredInventory[linkId] = std::set<std::string>(offered.begin(), offered.end());
    if (!offered.empty()) {
        auto sending = sendPublicControl(linkId, "areaInventory", offered);
        co_await sending;
    }
    // Flags are offered only for posts in this inventory. They go in a frame of their own with
    // flagPosts, because receivePublicControl() treats a frame with that map differently from a
    // plain list of posts.
    if (m_flags != nullptr) {
        const auto flags = m_flags->inventoryFor(std::set<std::string>(offered.begin(), offered.end()));
        if (!flags.empty()) {
            std::vector<std::string> flagIds;
            ValueMap flagPosts;
            for (const auto& [flagId, postId] : flags) {
                flagIds.push_back(flagId);
                flagPosts.append(flagId, postId);
            }
            noteOffered(linkId, flagIds);
            auto sendingFlags = sendPublicControl(linkId, "areaInventory", flagIds, flagPosts);
            co_await sendingFlags;
        }
    }
    auto updates = sendUpdateInventory(linkId, offered);
    co_await updates;
}

// Offers the link the kept updates that refer to the given posts. The ids are noted as offered
// before the frame is sent, as for posts.
QCoro::Task<void> MeshPublicArea::sendUpdateInventory(std::string linkId, std::vector<std::string> postIds) {
    const std::set<std::string> posts(postIds.begin(), postIds.end());
    const auto now = m.context.now();
    std::vector<std::string> ended;
    std::vector<std::string> informational;
    ValueMap updatePosts;
    const auto ids = m_updates->ids();
    // Goes through the journal from the back. Updates that end a post are later put before
    // informational ones, so the cut at kInventoryUpdates drops information before it drops an
    // ending.
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        const auto* frame = m_updates->frames().find(*id);
        const auto deadline = m_updates->relayDeadline(*id);
        if (frame == nullptr || !deadline || !(*deadline > now)) continue;
        ValueMap body;
        try {
            body = MeshWire::body(*frame);
        } catch (const Error&) {
            continue;
        }
        const auto update = AuthorUpdate::tryParse(body.get("update"));
        const auto* hops = frame->get("hops").integer();
        const auto* reach = body.get("reach").integer();
        // An update that has used up its hops is not offered: with reach 3 and hops 3, the next
        // link would be one hop too far.
        if (!update || !posts.contains(update->reference) || hops == nullptr || reach == nullptr || *hops >= *reach) {
            continue;
        }
        (update->status == AuthorUpdateStatus::info ? informational : ended).push_back(*id);
        updatePosts.set(*id, update->reference);
    }
    std::vector<std::string> chosen = ended;
    chosen.insert(chosen.end(), informational.begin(), informational.end());
    if (chosen.size() > kInventoryUpdates) chosen.resize(kInventoryUpdates);
    if (chosen.empty()) co_return;
    ValueMap offeredPosts;
    noteOffered(linkId, chosen);
    // Takes over the entries of the chosen ids alone. The receiver refuses the whole map if a key
    // is not among the ids of the frame.
    for (const auto& id : chosen) offeredPosts.set(id, updatePosts.get(id));
    auto sending = sendPublicControl(linkId, "areaInventory", chosen, std::nullopt, offeredPosts);
    co_await sending;
}

// Returns false when the write failed. The link is then removed and reported, but only if it is
// still the same attachment; after a reattachment the failure belongs to the old one. Cancellation
// is passed on and does not count against the link.
QCoro::Task<bool> MeshPublicArea::writeToLink(std::string linkId, std::uint64_t generation, Bytes bytes,
                                              TransmissionPriority priority) {
    const auto timeout = m.links.options(linkId).value_or(MeshLinkOptions{}).sendTimeout;
    bool failed = false;
    try {
        auto writing = m.links.invoke(linkId, generation, std::move(bytes), priority, {}, timeout);
        co_await writing;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "public control write failed:" << error.what();
        failed = true;
    }
    if (failed && m.links.isAttached(linkId, generation)) {
        m.removeLink(linkId);
        m.context.reportLinkFailed(linkId);
    }
    co_return !failed;
}

QCoro::Task<void> MeshPublicArea::sendPublicControl(std::string linkId, std::string kind, std::vector<std::string> ids,
                                                    std::optional<ValueMap> flagPosts,
                                                    std::optional<ValueMap> updatePosts,
                                                    std::function<bool()> available) {
    // Taken at the start, so the frame goes only to this attachment of the link and not to a later
    // one under the same id.
    const auto generation = m.links.generation(linkId);
    if (!generation || m.context.isDisposed() || m.context.currentLimitedOwner()) co_return;
    const auto identity = m.context.sharedIdentity();
    ValueMap body;
    body.append("version", 4);
    body.append("kind", kind);
    body.append("id", m.context.newFrameId());
    body.append("profile", publicAuthorMap(*identity, std::nullopt));
    // The packed form is used for links listed as able to read it, and the others get a plain
    // list. receivePublicControl() accepts both.
    if (m.links.packedInventoryLinks().contains(linkId)) {
        body.append("packedIds", InventoryIds::pack(ids));
    } else {
        Value::List list;
        for (const auto& id : ids) list.emplace_back(id);
        body.append("ids", std::move(list));
    }
    if (flagPosts) body.append("flagPosts", *flagPosts);
    if (updatePosts) body.append("updatePosts", *updatePosts);
    body.append("lifetimeMs", kControlLifetimeMs);
    auto frame = MeshWire::sign(body, *identity);
    // The state is tested once more after signing, directly before the write. The availability
    // check is run here and not at the start.
    if (!meshCurrencyHolds(available, "public") || m.context.currentLimitedOwner() ||
        !m.links.isAttached(linkId, *generation)) {
        co_return;
    }
    // Set after signing, so the signature does not cover it.
    frame.set("remainingMs", kControlLifetimeMs);
    auto writing = writeToLink(linkId, *generation, MeshWire::encode(frame), TransmissionPriority::publicPost);
    co_await writing;
}

QCoro::Task<void> MeshPublicArea::receivePublicControl(std::string linkId, ValueMap body, std::int64_t hops) {
    // These frames are for direct neighbours, so one that has been relayed even once is dropped.
    if (hops != 0) co_return;
    // A set, so an id listed twice is requested or answered once.
    std::set<std::string> ids;
    const auto& packed = body.get("packedIds");
    if (packed.isNull()) {
        const auto* list = body.get("ids").list();
        // A list that is too long is refused as a whole, while a single entry that is not text or
        // is too long is just left out.
        if (list == nullptr || list->size() > InventoryIds::kMaxIds) co_return;
        for (const auto& item : *list) {
            if (const auto* text = item.text(); text != nullptr && utf16Length(*text) <= kInventoryIdLength) {
                ids.insert(*text);
            }
        }
    } else {
        try {
            for (auto& id : InventoryIds::unpack(packed)) ids.insert(std::move(id));
        } catch (const Error&) {
            co_return;
        }
    }
    const auto& kind = body.get("kind");
    if (kind == Value("areaInventory")) {
        // One bad entry refuses the whole map, and its keys must be among the ids of the frame.
        // The minimum length is 1 for updates, which have to name their post, and 0 for flags,
        // where an empty post id is accepted.
        const auto validMap = [&](const Value& value, std::size_t minimumLength) {
            const auto* map = value.map();
            if (map == nullptr || map->size() > kInventoryUpdates) return false;
            for (const auto& [key, target] : *map) {
                const auto* keyText = key.text();
                const auto* targetText = target.text();
                if (keyText == nullptr || !ids.contains(*keyText) || targetText == nullptr ||
                    targetText->size() < minimumLength || utf16Length(*targetText) > kInventoryIdLength) {
                    return false;
                }
            }
            return true;
        };
        std::vector<std::string> wanted;
        if (!body.get("updatePosts").isNull()) {
            if (!validMap(body.get("updatePosts"), 1)) co_return;
            // An update is signed by the author of its post, so the sender
            // of an offered update is known once its post is kept here.
            const auto* updatePosts = body.get("updatePosts").map();
            for (const auto& id : ids) {
                if (m_updates->holds(id)) continue;
                const auto* postId = updatePosts->find(std::string_view(id));
                const auto* post = postId == nullptr ? nullptr : m_retained.find(postId->asText());
                if (post != nullptr && m.frames.seen().contains(MeshFrameKey{post->key.sender, id})) continue;
                // Also reached when the post of the update is not kept here or not named: without
                // it there is no sender to look up, so the update is requested.
                wanted.push_back(id);
            }
        } else if (!body.get("flagPosts").isNull()) {
            if (!validMap(body.get("flagPosts"), 0)) co_return;
            // A new flag offer replaces the earlier one of this link. It is kept because
            // receivePost() asks for flags again when another post has been retained.
            auto& offered = m_offeredFlagPosts[linkId];
            offered.clear();
            for (const auto& [key, target] : *body.get("flagPosts").map()) offered[key.asText()] = target.asText();
            if (m_flags != nullptr) {
                auto requesting = m_flags->requestKnownFlags(linkId);
                co_await requesting;
            }
            co_return;
        } else {
            // An inventory names no senders: an id seen under some sender
            // may be another sender's frame, so only a kept post is known.
            // The ingress drops a requested frame already seen under its own
            // sender.
            for (const auto& id : ids) {
                if (!m_retained.contains(id)) wanted.push_back(id);
            }
        }
        if (wanted.empty()) co_return;
        // The request goes out through the same sender, and the neighbour handles it in its
        // areaRequest branch.
        auto requesting = sendPublicControl(linkId, "areaRequest", wanted);
        co_await requesting;
        co_return;
    }
    if (kind != Value("areaRequest")) co_return;
    // A link that has been offered nothing gets no answer, whatever ids it names.
    if (!m_offeredInventory.contains(linkId)) co_return;
    struct Requested {
        std::string id;
        // Points into a map of kept frames, so it is good only until the first wait. The frames
        // are copied into answers before that.
        const ValueMap* frame;
        TransmissionPriority priority;
        bool flag = false;
    };
    std::vector<Requested> requested;
    // An id is looked up among the posts, then the flags, then the updates. One that is not found
    // still gets an entry, so that its offer is used up below.
    for (const auto& id : ids) {
        const ValueMap* frame = retainedFrame(id);
        bool flag = false;
        if (frame == nullptr && m_flags != nullptr) {
            frame = m_flags->flagFrame(id);
            flag = frame != nullptr;
        }
        if (frame == nullptr) frame = m_updates->frames().find(id);
        requested.push_back(
            Requested{id, frame, frame == nullptr ? TransmissionPriority::publicPost : framePriority(*frame), flag});
    }
    // A lower rank is sent first. The sort is stable, so frames of equal rank stay in the order of
    // their ids.
    std::stable_sort(requested.begin(), requested.end(), [](const Requested& a, const Requested& b) {
        return transmissionPriorityRank(a.priority) < transmissionPriorityRank(b.priority);
    });
    // Copies: the frames may go while the writes wait.
    std::vector<std::pair<std::string, ValueMap>> answers;
    std::size_t flagsAnswered = 0;
    for (const auto& entry : requested) {
        auto offered = m_offeredInventory.find(linkId);
        // Erasing the id makes an offer good for one answer: a second request for it is passed
        // over until it is offered again. An id that was not offered to this link erases nothing
        // and is skipped.
        if (offered == m_offeredInventory.end() || offered->second.erase(entry.id) == 0) continue;
        // Limits the flags sent for one request. The offer has already been used up here, so a
        // flag beyond the limit must be offered again before it can be requested.
        if (entry.flag && ++flagsAnswered > kInventoryFlags) continue;
        if (entry.frame != nullptr) answers.emplace_back(entry.id, *entry.frame);
    }
    for (auto& [id, frame] : answers) {
        // Read anew for each frame, since the link may have gone or been attached again during the
        // previous write.
        const auto generation = m.links.generation(linkId);
        if (!generation || m.context.isDisposed()) co_return;
        std::optional<Bytes> bytes;
        try {
            const auto frameBody = MeshWire::body(frame);
            MeshFrame held;
            held.key = MeshFrameKey::ofBody(frameBody);
            held.map = frame;
            bytes = m.links.wireForLink(held, frameBody, linkId);
        } catch (const Error& error) {
            qCDebug(lcMesh) << "requested public frame not written:" << error.what();
            continue;
        }
        if (!bytes) continue;
        auto writing = writeToLink(linkId, *generation, std::move(*bytes), framePriority(frame));
        // After a failed write the remaining answers are dropped, as they would go to the same
        // link. A frame that merely cannot be encoded is skipped above and the rest still go out.
        if (!co_await writing) co_return;
    }
}

}  // namespace ulvox
