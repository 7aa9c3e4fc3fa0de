/*
 * Moves profile photos both ways over peer links: it pulls a peer's photo as a download and serves
 * this side's photo as an offer. A download's request() sends a query, and receive() passes offer,
 * block and absent controls back to it through feedDownload(). Incoming queries and requests go to
 * the serving half, which answers with an offer and then with blocks. Both halves match a control
 * by its token and by an equal link. Controls leave through send(), which lists them in m_sending
 * so that draining and closing can wait for them. Nothing here locks, so the calls must share one
 * thread.
 */
#include "ulvoxen_app/social/profile_photo_network.h"

#include <algorithm>
#include <set>

#include <QLoggingCategory>
#include <QObject>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/profile_photo_pull.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

constexpr const char* kScopeStillActive = "Photo scope is still active";
constexpr const char* kAdmissionStillOpen = "Photo admission is still open";

// A check that fails counts as false.
bool holds(const std::function<bool()>& check) {
    try {
        // An empty function counts as false here, while wantedHolds() takes it as true.
        return check && check();
    } catch (...) {
        return false;
    }
}

// A caller's own check: none given means always wanted.
bool wantedHolds(const std::function<bool()>& check) { return !check || holds(check); }

// Rounds up: a photo one byte longer than two blocks counts as 3, and an empty one as 0.
std::int64_t photoBlocks(std::int64_t size) {
    return (size + ProfilePhotoDescriptor::kBlockBytes - 1) / ProfilePhotoDescriptor::kBlockBytes;
}

// Waits for every result even after one has failed, then rethrows the first error. Stopping at the
// first failure would report a drain as over while sends still run.
QCoro::Task<void> awaitAll(std::vector<SharedResult<void>> results) {
    std::exception_ptr first;
    for (const auto& result : results) {
        try {
            co_await result;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace

// One served query.
struct ProfilePhotoNetwork::PhotoOffer {
    ProfilePhotoLink link;
    std::string token;
    ProtocolTime createdAt;
    std::optional<ProfilePhotoSource> source;
    // Empty until the source has been read and an offer is about to go out; request() ignores an
    // offer without it.
    std::optional<ProfilePhotoDescriptor> descriptor;
    std::unique_ptr<Timer> timer;
    // Goes from false to true once. Send callbacks keep the offer alive after it has left
    // m_offers, and this flag tells them it is over.
    bool retired = false;
    // Offsets of blocks already handed to send(). It stops a block from being served twice, and
    // its size shows when the whole photo has gone out.
    std::set<std::int64_t> served;
    // Controls handed to send() that have not finished yet.
    int pending = 0;
};

// One pull of a peer's photo, which may span several requests one after another. A request that
// ends only suspends the pull, and closing ends it for good. It holds the network weakly, while
// the network's list holds it strongly until forget().
class ProfilePhotoNetwork::RunningDownload final : public ProfilePhotoDownload,
                                                   public std::enable_shared_from_this<RunningDownload> {
public:
    RunningDownload(const std::shared_ptr<ProfilePhotoNetwork>& network, ProfilePhotoLink link,
                    std::function<bool()> wanted)
        : m_network(network),
          m_link(std::move(link)),
          m_wanted(std::move(wanted)),
          m_openedAt(network->m_now()),
          m_pull([this] { return pullValid(); }, network->m_now) {}

    // Runs one request at a time. Each gets a new token, so controls that arrive late for an
    // earlier request no longer match.
    QCoro::Task<std::optional<ProfileThumbnail>> request(std::function<bool()> stillWanted) override {
        // Keeps the download alive while this coroutine is suspended, even if the network's list
        // lets go of it.
        auto self = shared_from_this();
        if (!current() || !wantedHolds(stillWanted)) throw ProfilePhotoCancelled();
        if (m_pending) throw ProfilePhotoBusy();
        const std::string token = newToken();
        // A pull gone stale raises here, before anything is pending.
        std::optional<ProfilePhotoControl> query = m_pull.query(token);
        SharedResult<std::optional<ProfileThumbnail>> pending;
        m_pending = pending;
        m_token = token;
        // Once the check has failed it stays failed, so a request can't come back to life when
        // stillWanted turns true again.
        auto latched = std::make_shared<bool>(true);
        std::weak_ptr<RunningDownload> weak = self;
        m_requestValid = [weak, token, stillWanted, latched] {
            if (!*latched) return false;
            const auto download = weak.lock();
            const bool valid =
                download && download->current() && download->m_token == token && wantedHolds(stillWanted);
            if (!valid) *latched = false;
            return valid;
        };
        if (const auto network = m_network.lock()) {
            // The failure callback compares tokens, so an old query that fails late can't end a
            // newer request.
            network->send(m_link, std::move(*query), m_requestValid,
                          [weak, token](std::exception_ptr error) {
                              const auto download = weak.lock();
                              if (download && download->m_token == token) download->finish(error, std::nullopt);
                          },
                          {});
        }
        // send() may refuse at once, which settles the request before this wait begins. The local
        // copy is needed because finish() empties m_pending.
        co_return co_await pending;
    }

    // More than a query: a failed check closes the download and cancels its request. The life runs
    // from m_openedAt up to but not including kLife, and a clock that has gone back before
    // m_openedAt also ends it.
    bool current() override {
        if (m_closed) return false;
        const auto network = m_network.lock();
        bool valid = false;
        if (network && !network->m_closed) {
            try {
                const ProtocolTime now = network->m_now();
                valid = now >= m_openedAt && now - m_openedAt < kLife && holds(m_link.current) &&
                        wantedHolds(m_wanted) && m_pull.active();
            } catch (...) {
                valid = false;
            }
        }
        if (!valid) close();
        return valid;
    }

    void close() override {
        if (m_closed) return;
        // Set first, so that a call coming back in through finish() or the pull returns at once.
        m_closed = true;
        if (m_timer) m_timer->stop();
        m_timer.reset();
        finish(std::make_exception_ptr(ProfilePhotoCancelled()), std::nullopt);
        m_pull.close();
        // This may drop the last reference the network holds, so the caller of close() needs one
        // of its own.
        if (const auto network = m_network.lock()) network->forget(this);
    }

    // The first outcome wins; with no request pending, later calls do nothing. The pending result,
    // token and check are cleared before the result settles, so a waiter that resumes right then
    // can start the next request.
    void finish(std::exception_ptr error, std::optional<ProfileThumbnail> photo) {
        if (!m_pending) return;
        auto pending = std::exchange(m_pending, std::nullopt);
        m_token.reset();
        m_requestValid = nullptr;
        m_pull.suspendAttempt();
        if (error) {
            pending->fail(error);
        } else {
            pending->complete(std::move(photo));
        }
    }

    // The running request's check; false between requests.
    bool requestValid() const { return holds(m_requestValid); }

    // The pull's verdict once it holds every byte: the thumbnail, checked
    // against the offered digest.
    void finishWhenComplete() {
        if (!m_pull.complete()) return;
        // Copied before the pull is finished, because the order in which call arguments are
        // evaluated is not fixed and finish() could otherwise run first.
        const std::string digest = m_pull.descriptor()->digest();
        auto thumbnail = ProfileThumbnail::make(m_pull.finish(), digest);
        // When this check fails it has already cancelled the request through close(), and the
        // thumbnail is dropped.
        if (current()) finish(nullptr, std::move(thumbnail));
    }

    const ProfilePhotoLink& link() const { return m_link; }
    const std::optional<std::string>& token() const { return m_token; }
    ProfilePhotoPull& pull() { return m_pull; }
    void setTimer(std::unique_ptr<Timer> timer) { m_timer = std::move(timer); }
    bool closed() const { return m_closed; }

private:
    // The pull's own check. It doesn't use current(), which asks the pull in turn and could go
    // round in a circle.
    bool pullValid() const {
        const auto network = m_network.lock();
        return network && !network->m_closed && holds(m_link.current) && wantedHolds(m_wanted);
    }

    std::weak_ptr<ProfilePhotoNetwork> m_network;
    ProfilePhotoLink m_link;
    std::function<bool()> m_wanted;
    ProtocolTime m_openedAt;
    ProfilePhotoPull m_pull;
    std::unique_ptr<Timer> m_timer;
    std::optional<std::string> m_token;
    std::optional<SharedResult<std::optional<ProfileThumbnail>>> m_pending;
    bool m_closed = false;
    std::function<bool()> m_requestValid;
};

ProfilePhotoNetwork::ProfilePhotoNetwork() : ProfilePhotoNetwork(Hooks{}) {}

// Without hooks the network uses the system clock and system timers. The query policy is built
// from m_now, so m_now has to be initialised before it.
ProfilePhotoNetwork::ProfilePhotoNetwork(Hooks hooks)
    : waveSource(std::move(hooks.waveSource)),
      m_now(hooks.now ? std::move(hooks.now) : ProtocolClockFunction(&ProtocolClock::systemWallClock)),
      m_contactSource(std::move(hooks.contactSource)),
      m_publicSource(std::move(hooks.publicSource)),
      m_timers(hooks.timers ? std::move(hooks.timers) : std::make_shared<SystemTimerFactory>()),
      m_queryPolicy(m_now) {}

ProfilePhotoNetwork::~ProfilePhotoNetwork() = default;

// --- downloads ---------------------------------------------------------------

std::shared_ptr<ProfilePhotoDownload> ProfilePhotoNetwork::open(ProfilePhotoLink link, std::function<bool()> wanted) {
    // Refuses by throwing, before anything is listed. The network must be owned by a shared_ptr,
    // since shared_from_this() is used below.
    if (m_closed || !link.admitted() || !wantedHolds(wanted)) throw ProfilePhotoCancelled();
    if (m_downloads.size() >= kMaxDownloads) throw ProfilePhotoBusy();
    auto download = std::make_shared<RunningDownload>(shared_from_this(), std::move(link), std::move(wanted));
    // Listed before the timer starts, so that a close during the setup finds it and can remove it.
    m_downloads.push_back(download);
    try {
        auto timer = m_timers->createSingleShot(kLife);
        std::weak_ptr<RunningDownload> weak = download;
        QObject::connect(timer.get(), &Timer::fired, timer.get(), [weak] {
            if (const auto running = weak.lock()) running->close();
        });
        timer->start();
        // A timer from the hooks may fire inside start(), which closes the download and takes it
        // off the list. The timer is then stopped, and the caller gets a download that is already
        // closed.
        if (std::find(m_downloads.begin(), m_downloads.end(), download) == m_downloads.end()) {
            timer->stop();
            return download;
        }
        download->setTimer(std::move(timer));
    } catch (...) {
        // Frees the slot, so a failed setup doesn't count against kMaxDownloads.
        download->close();
        throw;
    }
    return download;
}

void ProfilePhotoNetwork::forget(const RunningDownload* download) {
    std::erase_if(m_downloads, [download](const auto& running) { return running.get() == download; });
}

// Finds the download by both token and link, so a token arriving over a different link matches
// nothing. A control for a finished request is ignored, because finish() has cleared the token.
void ProfilePhotoNetwork::feedDownload(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control) {
    std::shared_ptr<RunningDownload> download;
    for (const auto& running : m_downloads) {
        if (running->token() == control.id && running->link().same(link)) {
            download = running;
            break;
        }
    }
    if (!download || !download->current() || !download->requestValid()) return;
    try {
        switch (control.method) {
            // The peer has no photo to give: the request succeeds with an empty result and is not
            // an error.
            case ProfilePhotoMethod::absent: download->finish(nullptr, std::nullopt); break;
            case ProfilePhotoMethod::offer:
                if (auto next = download->pull().offer(control)) sendDownload(download, std::move(*next));
                // Does nothing while bytes are missing; it matters when the pull is already
                // complete after the offer and no block will follow.
                download->finishWhenComplete();
                break;
            case ProfilePhotoMethod::block:
                if (download->pull().block(control)) {
                    if (download->pull().complete()) {
                        download->finishWhenComplete();
                    } else if (auto next = download->pull().nextRequest()) {
                        sendDownload(download, std::move(*next));
                    }
                }
                break;
            // receive() sends these two to the serving half, so they need no handling here.
            case ProfilePhotoMethod::query:
            case ProfilePhotoMethod::request: break;
        }
    } catch (...) {
        // An invalid control or a failed digest check goes to the one waiting on request(), not to
        // the caller of receive(). The download itself is not closed here.
        download->finish(std::current_exception(), std::nullopt);
    }
}

// Ties the control to the token of the request that caused it. If that request ends first, the
// queued control is not sent, and its failure can't touch a later request.
void ProfilePhotoNetwork::sendDownload(const std::shared_ptr<RunningDownload>& download, ProfilePhotoControl control) {
    const auto token = download->token();
    std::weak_ptr<RunningDownload> weak = download;
    send(
        download->link(), std::move(control),
        [weak, token] {
            const auto running = weak.lock();
            return running && running->current() && running->token() == token && running->requestValid();
        },
        [weak, token](std::exception_ptr error) {
            const auto running = weak.lock();
            if (running && running->token() == token) running->finish(error, std::nullopt);
        },
        {});
}

// --- serving -----------------------------------------------------------------

void ProfilePhotoNetwork::receive(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control) {
    if (m_closed || !link.admitted()) return;
    switch (control.method) {
        case ProfilePhotoMethod::query: query(link, control.id); break;
        case ProfilePhotoMethod::request: request(link, control); break;
        case ProfilePhotoMethod::offer:
        case ProfilePhotoMethod::block:
        case ProfilePhotoMethod::absent: feedDownload(link, control); break;
    }
}

std::shared_ptr<ProfilePhotoNetwork::PhotoOffer> ProfilePhotoNetwork::liveOffer(const ProfilePhotoLink& link,
                                                                                const std::string& token) const {
    for (const auto& offer : m_offers) {
        if (offer->token == token && offer->link.same(link)) return offer;
    }
    return nullptr;
}

// Opens an offer for a peer's query and answers with an offer or an absent control. A query turned
// away by the first checks gets no answer.
void ProfilePhotoNetwork::query(const ProfilePhotoLink& link, const std::string& token) {
    const ProtocolTime now = m_now();
    // An entry is dropped once now reaches its expiry, so the list doesn't keep old tokens.
    std::erase_if(m_recentQueries, [now](const auto& entry) { return !(now < entry.second); });
    const auto key = std::make_pair(link.deviceId, token);
    if (m_recentQueries.contains(key)) return;
    if (liveOffer(link, token) || m_offers.size() >= kMaxOffers) return;
    // Asked last, so repeated queries and those that find the offer list full don't reach the
    // policy.
    if (!m_queryPolicy.claim(link.deviceId)) return;
    m_recentQueries.emplace(key, now + kRepeatedQuery);
    auto offer = std::make_shared<PhotoOffer>();
    offer->link = link;
    offer->token = token;
    offer->createdAt = now;
    // Listed before the source lookup, so that draining or closing from within the lookup can find
    // and retire it.
    m_offers.push_back(offer);
    try {
        const SourceLookup* lookup = nullptr;
        switch (link.purpose) {
            case ProfilePhotoPurpose::consentedContact: lookup = &m_contactSource; break;
            case ProfilePhotoPurpose::waveRequest: lookup = &waveSource; break;
            case ProfilePhotoPurpose::publicProfile: lookup = &m_publicSource; break;
        }
        // A purpose without a lookup leaves the source empty, and the peer is told the photo is
        // absent.
        if (lookup && *lookup) offer->source = (*lookup)(link);
        // The lookup is a caller's function and may have closed the network or drained this link.
        if (m_closed || offer->retired) return;
        auto timer = m_timers->createSingleShot(kLife);
        std::weak_ptr<ProfilePhotoNetwork> weak = weak_from_this();
        std::weak_ptr<PhotoOffer> weakOffer = offer;
        QObject::connect(timer.get(), &Timer::fired, timer.get(), [weak, weakOffer] {
            const auto network = weak.lock();
            const auto live = weakOffer.lock();
            if (network && live) network->retire(live);
        });
        timer->start();
        // As in open(), the timer may already have fired inside start().
        if (offer->retired) {
            timer->stop();
        } else {
            offer->timer = std::move(timer);
        }
        if (!offer->source) {
            // Nothing will be served, so the slot is freed at once. The absent control therefore
            // checks the link alone, since a check of the retired offer would refuse it.
            retire(offer);
            const ProfilePhotoLink target = link;
            send(
                link, ProfilePhotoControl::absent(token), [target] { return holds(target.current); },
                [](std::exception_ptr error) {
                    qCDebug(lcAsync) << "profile photo absent not sent:" << describeException(error).c_str();
                },
                {});
        } else if (offerCurrent(offer)) {
            // Set before the offer goes out, so that the peer's request finds a descriptor to be
            // compared with.
            offer->descriptor = ProfilePhotoDescriptor::fromBytes(offer->source->thumbnail.bytes());
            sendOffer(offer, ProfilePhotoControl::offer(token, *offer->descriptor));
        }
    } catch (...) {
        qCDebug(lcAsync) << "profile photo offer retired:" << describeException(std::current_exception()).c_str();
        // The error stays here and is logged, so the caller of receive() doesn't see it, and the
        // peer gets no offer.
        retire(offer);
    }
}

// Like a download's current(), a failed check has an effect: it retires the offer. The offer lives
// for less than kLife from createdAt, and both the link's and the source's check must hold.
bool ProfilePhotoNetwork::offerCurrent(const std::shared_ptr<PhotoOffer>& offer) {
    if (offer->retired || m_closed) return false;
    bool valid = false;
    try {
        const ProtocolTime now = m_now();
        valid = !(now < offer->createdAt) && now - offer->createdAt < kLife && holds(offer->link.current) &&
                offer->source && holds(offer->source->current);
    } catch (...) {
        valid = false;
    }
    if (!valid) retire(offer);
    return valid;
}

// May be called repeatedly; the flag makes later calls return. It erases from m_offers, so a
// caller walking that list must walk a copy.
void ProfilePhotoNetwork::retire(const std::shared_ptr<PhotoOffer>& offer) {
    if (offer->retired) return;
    offer->retired = true;
    if (offer->timer) offer->timer->stop();
    offer->timer.reset();
    std::erase(m_offers, offer);
}

void ProfilePhotoNetwork::request(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control) {
    const auto offer = liveOffer(link, control.id);
    if (!offer || !offerCurrent(offer) || !offer->descriptor || !control.wanted) return;
    const FileChunkInventory& wanted = *control.wanted;
    const ProfilePhotoDescriptor& descriptor = *offer->descriptor;
    // The peer must ask for exactly the photo that was offered, by size and digest; otherwise
    // nothing is sent.
    if (wanted.fileSize() != descriptor.size() || wanted.fileHash() != descriptor.digest()) return;
    std::set<std::int64_t> asked;
    // The inventory is used as a wish list here: the offsets it marks as held are the blocks the
    // peer wants.
    for (const auto offset : wanted.heldOffsets()) asked.insert(offset);
    const Bytes& bytes = offer->source->thumbnail.bytes();
    const std::int64_t blockBytes = wanted.blockBytes();
    // Steps through this side's own block starts and not the peer's list, so offsets outside the
    // photo or between blocks are ignored. With a photo ten bytes longer than two blocks it visits
    // three offsets, and the last block has ten bytes.
    for (std::int64_t offset = 0; offset < descriptor.size(); offset += ProfilePhotoDescriptor::kBlockBytes) {
        // The test for zero comes first because the remainder below it would divide by blockBytes.
        if (blockBytes <= 0 || offset % blockBytes != 0 || !asked.contains(offset)) continue;
        if (!offer->served.insert(offset).second) continue;
        const auto end = std::min<std::int64_t>(offset + ProfilePhotoDescriptor::kBlockBytes,
                                                static_cast<std::int64_t>(bytes.size()));
        if (offset >= end) continue;
        Bytes block(bytes.begin() + offset, bytes.begin() + end);
        sendOffer(offer, ProfilePhotoControl::block(offer->token, descriptor.digest(), offset, std::move(block)));
        // sendOffer() can be refused on the spot, for example when kMaxSends is reached, and that
        // retires the offer.
        if (offer->retired) return;
    }
}

void ProfilePhotoNetwork::sendOffer(const std::shared_ptr<PhotoOffer>& offer, ProfilePhotoControl control) {
    // Counted before send(), which may refuse and run the finished callback, with its decrement,
    // before it returns.
    ++offer->pending;
    std::weak_ptr<ProfilePhotoNetwork> weak = weak_from_this();
    send(
        offer->link, std::move(control),
        [weak, offer] {
            const auto network = weak.lock();
            return network && network->offerCurrent(offer);
        },
        [weak, offer](std::exception_ptr) {
            if (const auto network = weak.lock()) network->retire(offer);
        },
        [weak, offer] {
            --offer->pending;
            const auto network = weak.lock();
            // Retires the offer once no control is in flight and every block has been handed out.
            // After the offer control alone, pending is 0 but no block has been served, so a photo
            // with any bytes stays on offer.
            if (network && offer->pending == 0 && offer->descriptor &&
                static_cast<std::int64_t>(offer->served.size()) == photoBlocks(offer->descriptor->size())) {
                network->retire(offer);
            }
        });
}

// --- sending -----------------------------------------------------------------

void ProfilePhotoNetwork::send(const ProfilePhotoLink& link, ProfilePhotoControl control,
                               std::function<bool()> stillWanted, Failed failed, Finished finished) {
    // Runs finished even when failed throws, so that a caller's count, such as an offer's pending,
    // comes out even.
    const auto refuse = [&](std::exception_ptr error) {
        try {
            if (failed) failed(error);
        } catch (...) {
            if (finished) finished();
            throw;
        }
        if (finished) finished();
    };
    // An empty stillWanted is refused here, because holds() counts it as false.
    if (m_closed || !link.admitted() || !holds(stillWanted)) {
        refuse(std::make_exception_ptr(ProfilePhotoCancelled()));
        return;
    }
    if (m_sending.size() >= kMaxSends) {
        refuse(std::make_exception_ptr(ProfilePhotoBusy()));
        return;
    }
    const std::uint64_t id = m_nextSend++;
    // Entered before the coroutine starts, so a drain or close later in the same turn already
    // waits for this send.
    m_sending.emplace(id, Sending{link, SharedResult<void>()});
    auto running = runSend(shared_from_this(), id, link, std::move(control), std::move(stillWanted), std::move(failed),
                           std::move(finished));
    (void)SharedResult<void>::fromTask(std::move(running));
}

QCoro::Task<void> ProfilePhotoNetwork::runSend(std::shared_ptr<ProfilePhotoNetwork> self, std::uint64_t id,
                                               ProfilePhotoLink link, ProfilePhotoControl control,
                                               std::function<bool()> stillWanted, Failed failed, Finished finished) {
    // A send begins on a later turn than the call that asked for it.
    co_await yieldToEventLoop();
    try {
        // Checked again because the network may have closed, or the control may have become
        // unwanted, during the yield.
        if (self->m_closed || !holds(stillWanted)) throw ProfilePhotoCancelled();
        std::weak_ptr<ProfilePhotoNetwork> weak = self;
        // The link's send function can ask this while it works. It holds the network weakly, so a
        // link that keeps the check doesn't keep the network alive.
        std::function<bool()> wanted = [weak, stillWanted] {
            const auto network = weak.lock();
            return network && !network->m_closed && holds(stillWanted);
        };
        auto sending = link.send(std::move(control), std::move(wanted));
        co_await std::move(sending);
    } catch (...) {
        const auto error = std::current_exception();
        try {
            // An error thrown by the callback is logged and goes no further; otherwise the entry
            // below would stay, and a drain would wait for it without end.
            if (failed) failed(error);
        } catch (...) {
            qCWarning(lcAsync) << "profile photo send failure not handled:"
                               << describeException(std::current_exception()).c_str();
        }
    }
    const auto entry = self->m_sending.find(id);
    if (entry != self->m_sending.end()) {
        const SharedResult<void> done = entry->second.done;
        // Completed after a failed send too: a drain waits for sends to end, not for them to
        // succeed.
        done.complete();
        self->m_sending.erase(entry);
    }
    if (finished) finished();
}

// A null link selects every send, which is what close() needs.
std::vector<SharedResult<void>> ProfilePhotoNetwork::sendsOn(const ProfilePhotoLink* link) const {
    std::vector<SharedResult<void>> results;
    for (const auto& [id, sending] : m_sending) {
        if (!link || sending.link.same(*link)) results.push_back(sending.done);
    }
    return results;
}

// --- draining and closing ------------------------------------------------------

void ProfilePhotoNetwork::endWorkOn(const ProfilePhotoLink& link) {
    // Gathered first, because closing a download or retiring an offer changes the list it sits in.
    std::vector<std::shared_ptr<RunningDownload>> downloads;
    for (const auto& download : m_downloads) {
        if (download->link().same(link)) downloads.push_back(download);
    }
    for (const auto& download : downloads) download->close();
    std::vector<std::shared_ptr<PhotoOffer>> offers;
    for (const auto& offer : m_offers) {
        if (offer->link.same(link)) offers.push_back(offer);
    }
    for (const auto& offer : offers) retire(offer);
}

// For a link whose own check has already turned false. Downloads and offers end first, and then
// the sends still running are waited for.
QCoro::Task<void> ProfilePhotoNetwork::drainRetired(ProfilePhotoLink link) {
    if (holds(link.current)) throw StateError(kScopeStillActive);
    // Keeps the network alive until the wait is over.
    auto self = shared_from_this();
    endWorkOn(link);
    auto waiting = awaitAll(sendsOn(&link));
    co_await std::move(waiting);
}

// For a link that is still current but whose admission is closed, so it works in the opposite
// order. The closed admission makes send() refuse new controls, while those already queued may
// still go out, since their checks look at the link's current hook and not at the admission. What
// is left ends after that.
QCoro::Task<void> ProfilePhotoNetwork::drainQuiescing(ProfilePhotoLink link) {
    if (!link.admission || link.admission->open()) throw StateError(kAdmissionStillOpen);
    auto self = shared_from_this();
    auto waiting = awaitAll(sendsOn(&link));
    co_await std::move(waiting);
    endWorkOn(link);
}

// Drains the public profile links in use. They are collected from downloads, offers and running
// sends, since a link may appear in just one of these, and equal links are kept once.
QCoro::Task<void> ProfilePhotoNetwork::drainRetiredPurpose() {
    auto self = shared_from_this();
    std::vector<ProfilePhotoLink> links;
    const auto gather = [&links](const ProfilePhotoLink& link) {
        if (link.purpose != ProfilePhotoPurpose::publicProfile) return;
        for (const auto& known : links) {
            if (known.same(link)) return;
        }
        links.push_back(link);
    };
    for (const auto& download : m_downloads) gather(download->link());
    for (const auto& offer : m_offers) gather(offer->link);
    for (const auto& [id, sending] : m_sending) gather(sending.link);
    // Every link is checked before the first is drained, so one that is still active makes the
    // call fail with nothing ended.
    for (const auto& link : links) {
        if (holds(link.current)) throw StateError(kScopeStillActive);
    }
    for (const auto& link : links) {
        auto draining = drainRetired(link);
        co_await std::move(draining);
    }
}

QCoro::Task<void> ProfilePhotoNetwork::close() {
    auto self = shared_from_this();
    // The first call does the work; later ones wait for the same result.
    if (!m_closing) {
        // Set before anything is ended, so that callbacks run by the closing can't start new
        // downloads, offers or sends.
        m_closed = true;
        // A copy, because closing a download removes it from m_downloads. The offers below are
        // copied for the same reason.
        const auto downloads = m_downloads;
        for (const auto& download : downloads) download->close();
        const auto offers = m_offers;
        for (const auto& offer : offers) retire(offer);
        m_recentQueries.clear();
        // Sends that have not begun yet see m_closed and end with a cancellation, so this waits
        // for them as well as for those under way.
        m_closing = SharedResult<void>::fromTask(awaitAll(sendsOn(nullptr)));
    }
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

}  // namespace ulvox
