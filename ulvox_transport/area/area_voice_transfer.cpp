/*
 * Moves public voice clips both ways: it fetches clips block by block and serves the blocks it
 * holds. A download runs from query() through takeOffer() and takeBlock() to finish();
 * answerQuery() and answerRequest() form the serving side. Both put their controls into one queue,
 * which a single send loop empties within a byte budget per route. Any co_await may let downloads,
 * offers or links change, so steps check them again afterwards. Regular ticks query again after
 * silence or a lost link, drop expired offers and restart the send loop.
 */
#include "ulvox_transport/area/area_voice_transfer.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {

namespace {

constexpr const char* kClosedOwner = "Public voice transfer closed";

// Clears a single-flight flag however the step ends.
class FlagScope {
public:
    // Holds a reference, so the owner of the flag must outlive this object. The coroutines below
    // ensure that by keeping the Download or Offer in a shared_ptr in their own frame.
    explicit FlagScope(bool& flag) : m_flag(flag) { m_flag = true; }
    // A copy would clear the flag as soon as the first of the two objects ended, letting a second
    // step in too early.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;
    ~FlagScope() { m_flag = false; }

private:
    bool& m_flag;
};

// These two are sent by the downloading side; offers and blocks are sent when serving.
// dropQueued() relies on that split.
bool isQueryOrRequest(const AreaVoiceControl& control) {
    return control.action() == AreaVoiceAction::query || control.action() == AreaVoiceAction::request;
}

std::size_t dataLength(const AreaVoiceControl& control) { return control.data() ? control.data()->size() : 0; }

}  // namespace

AreaVoiceTransfer::AreaVoiceTransfer(AreaVoiceTransferInputs inputs)
    : m_inputs(std::move(inputs)), m_tasks(kClosedOwner) {
    // With this fallback in place nonce() can call the source without checking it.
    if (!m_inputs.random) m_inputs.random = [](std::size_t count) { return crypto::randomBytes(count); };
}

AreaVoiceTransfer::~AreaVoiceTransfer() = default;

// --- Checks -----------------------------------------------------------------

bool AreaVoiceTransfer::usable(const AreaPost& post) const {
    // A post is unusable from the very instant of its deadline. Since a post without voice fails
    // here, callers may dereference post.voice after this check. An unset allowed function permits
    // every post that gets past this line.
    if (m_closed || !post.voice || post.ended() || post.deadline <= m_inputs.now()) return false;
    return !m_inputs.allowed || m_inputs.allowed(post);
}

std::shared_ptr<AreaVoiceTransfer::Download> AreaVoiceTransfer::findDownload(const std::string& postId) const {
    for (const auto& download : m_downloads) {
        if (download->post.id == postId) return download;
    }
    return nullptr;
}

bool AreaVoiceTransfer::downloading(const std::string& postId) const { return findDownload(postId) != nullptr; }

// The last test compares pointers, not just ids: when a download is cancelled and the same post is
// started anew, steps still suspended for the old entry fail here instead of acting on the new
// one.
bool AreaVoiceTransfer::downloadCheck(const std::shared_ptr<Download>& download) const {
    return download && usable(download->post) && (!download->wanted || download->wanted()) &&
           findDownload(download->post.id) == download;
}

// Both captures are weak because the pull stores this function and the download owns the pull; a
// strong capture would form a cycle that keeps the download alive.
std::function<bool()> AreaVoiceTransfer::downloadWanted(const std::shared_ptr<Download>& download) const {
    std::weak_ptr<const AreaVoiceTransfer> weak = weak_from_this();
    std::weak_ptr<Download> weakDownload = download;
    return [weak, weakDownload] {
        const auto self = weak.lock();
        return self && self->downloadCheck(weakDownload.lock());
    };
}

bool AreaVoiceTransfer::linkCheck(const AreaVoiceLink& link) const {
    if (m_closed || !link.current || !link.current() || !link.route) return false;
    // The link's own word is not enough: the present link list must also hold a current link with
    // the same peer and route. Without a links function nothing qualifies.
    const std::vector<AreaVoiceLink> links = m_inputs.links ? m_inputs.links() : std::vector<AreaVoiceLink>{};
    return std::any_of(links.begin(), links.end(), [&](const AreaVoiceLink& present) {
        return present.peer == link.peer && present.sameRoute(link) && present.current && present.current();
    });
}

std::function<bool()> AreaVoiceTransfer::linkWanted(const AreaVoiceLink& link) const {
    std::weak_ptr<const AreaVoiceTransfer> weak = weak_from_this();
    return [weak, link] {
        const auto self = weak.lock();
        return self && self->linkCheck(link);
    };
}

// Compares the object as well as the key, so a later offer stored under the same key doesn't pass
// for the earlier one.
bool AreaVoiceTransfer::offerCurrent(const OfferKey& key, const std::shared_ptr<Offer>& offer) const {
    const auto found = m_offers.find(key);
    return found != m_offers.end() && found->second == offer;
}

// A key that already has an offer is refused too, so repeating a query with the same nonce over
// the same route gets no second answer. The limit per route keeps one route from taking all
// kMaximumOffers places.
bool AreaVoiceTransfer::offerRoomFor(const OfferKey& key, const AreaVoiceLink& link) const {
    if (m_offers.contains(key) || m_offers.size() >= kMaximumOffers) return false;
    const auto overRoute = std::count_if(m_offers.begin(), m_offers.end(),
                                         [&](const auto& entry) { return entry.second->link.sameRoute(link); });
    return static_cast<std::size_t>(overRoute) < kOffersPerRoute;
}

// Keyed by the address of the route, so links sharing a route draw on one allowance and one query
// count.
AreaVoiceTransfer::Budget& AreaVoiceTransfer::budget(const AreaVoiceLink& link) {
    const auto found = m_budgets.find(link.route.get());
    if (found != m_budgets.end()) return found->second;
    Budget fresh;
    fresh.route = link.route;
    fresh.refilledAt = m_inputs.now();
    return m_budgets.emplace(link.route.get(), std::move(fresh)).first->second;
}

void AreaVoiceTransfer::refill(Budget& budget) {
    const ProtocolTime now = m_inputs.now();
    // A clock that went back adds nothing.
    const auto elapsed = std::max<std::int64_t>(0, (now - budget.refilledAt).count());
    // The elapsed count is divided by a million to get seconds: a count of 500000 adds half of
    // kBudgetBytesPerSecond. The cap keeps a long idle time from building up more than
    // kBudgetBytes.
    budget.bytes = std::min(kBudgetBytes, budget.bytes + static_cast<double>(elapsed) * kBudgetBytesPerSecond / 1e6);
    budget.refilledAt = now;
}

std::string AreaVoiceTransfer::nonce() { return base64UrlEncode(m_inputs.random(InventoryIds::kIdBytes)); }

void AreaVoiceTransfer::report(std::exception_ptr error) const {
    if (!m_inputs.error) return;
    try {
        m_inputs.error(std::move(error));
    } catch (...) {
        // The reporter's own failure has nowhere else to go.
    }
}

// Runs the work as a task of m_tasks, which closeSteps() closes and awaits. A failure goes to the
// error reporter and is then rethrown, so the caller awaiting this sees it as well.
QCoro::Task<void> AreaVoiceTransfer::own(QCoro::Task<void> work, const char* label) {
    auto running = m_tasks.run(
        [this, work = std::move(work)]() mutable -> QCoro::Task<void> {
            try {
                co_await std::move(work);
            } catch (...) {
                report(std::current_exception());
                throw;
            }
        },
        label);
    co_await running;
}

// --- The send queue ---------------------------------------------------------

void AreaVoiceTransfer::queue(AreaVoiceLink link, AreaVoiceControl control, std::function<bool()> wanted) {
    // Links and wishes that have lapsed are dropped silently; only a full queue is an error for
    // the caller.
    if (!linkCheck(link) || (wanted && !wanted())) return;
    // Two sends are the same when route, nonce, post, action and offset agree. The first one keeps
    // its place in the queue, and the later inventory or data is discarded.
    const bool duplicate = std::any_of(m_queue.begin(), m_queue.end(), [&](const Send& send) {
        return send.link.sameRoute(link) && send.control.nonce() == control.nonce() &&
               send.control.postId() == control.postId() && send.control.action() == control.action() &&
               send.control.offset() == control.offset();
    });
    if (duplicate) return;
    if (m_queue.size() >= kMaximumQueue) throw StateError(kQueueFull);
    m_queue.push_back(Send{std::move(link), std::move(control), std::move(wanted)});
    ++m_sequence;
    pump();
}

void AreaVoiceTransfer::pump() {
    if (m_closed || m_pumping) return;
    m_pumping = true;
    // Shows at the end whether anything was queued meanwhile. With 3 noted, a send queued during
    // the loop makes the sequence 4; if the queue isn't empty afterwards, one more run starts with
    // 4 noted. Blocks merely waiting for budget leave the number unchanged, so they cause no
    // endless restarts.
    const std::uint64_t noted = m_sequence;
    m_tasks.start(
        [this, noted]() -> QCoro::Task<void> {
            bool normal = true;
            try {
                auto sending = sendLoop();
                co_await sending;
            } catch (...) {
                // After a failure the loop isn't restarted at once, which could repeat the same
                // failure without pause; the next queue() or tick starts it again.
                normal = false;
                report(std::current_exception());
            }
            m_pumping = false;
            if (normal && !m_queue.empty() && m_sequence != noted) pump();
        },
        "area voice send loop");
}

QCoro::Task<void> AreaVoiceTransfer::sendLoop() {
    while (!m_closed) {
        // Time has passed since these were queued or last looked at, so lapsed sends are removed
        // before one is chosen.
        std::erase_if(m_queue, [this](const Send& send) {
            return !linkCheck(send.link) || (send.wanted && !send.wanted());
        });
        auto chosen = m_queue.end();
        // Takes the first send that may go now, not strictly the oldest. Controls without data and
        // high-bandwidth links need no budget, so a request can overtake a block that waits for
        // its route to refill.
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            const std::size_t length = dataLength(it->control);
            if (length == 0 || it->link.highBandwidth) {
                chosen = it;
                break;
            }
            Budget& route = budget(it->link);
            refill(route);
            if (route.bytes >= static_cast<double>(length)) {
                chosen = it;
                break;
            }
        }
        // Either the queue is empty or every send left in it lacks budget. Waiting here would
        // achieve nothing, as tickSteps() calls pump() again later.
        if (chosen == m_queue.end()) co_return;
        // Taken out of the queue before the co_await below, because other steps may add or erase
        // entries meanwhile and invalidate the iterator.
        Send send = std::move(*chosen);
        m_queue.erase(chosen);
        const std::size_t length = dataLength(send.control);
        // Charged before sending, and not given back if the send fails.
        if (!send.link.highBandwidth && length > 0) budget(send.link).bytes -= static_cast<double>(length);

        std::weak_ptr<const AreaVoiceTransfer> weak = weak_from_this();
        const AreaVoiceLink link = send.link;
        const std::function<bool()> wanted = send.wanted;
        // The control carries these conditions with it, so they can still be tested after it has
        // left the queue.
        AreaVoiceControl bound = send.control.boundTo([weak, link, wanted] {
            const auto self = weak.lock();
            return self && !self->m_closed && self->linkCheck(link) && (!wanted || wanted());
        });
        try {
            auto sending = send.link.send(std::move(bound));
            co_await sending;
        } catch (...) {
            // Not sent again: the downloader queries again after a stall.
            report(std::current_exception());
        }
    }
}

// Without `everything`, only the downloading side's controls go; offers and blocks of the same
// post that serve other peers stay queued.
void AreaVoiceTransfer::dropQueued(const std::string& postId, bool everything) {
    std::erase_if(m_queue, [&](const Send& send) {
        return send.control.postId() == postId && (everything || isQueryOrRequest(send.control));
    });
}

// --- Downloads --------------------------------------------------------------

QCoro::Task<void> AreaVoiceTransfer::download(AreaPost post, std::function<bool()> wanted) {
    if (!usable(post) || (wanted && !wanted())) throw StateError(kDownloadUnavailable);
    // A second call for the same post returns at once without waiting for the clip; its own
    // `wanted` function is not kept, the first one still decides.
    if (findDownload(post.id)) co_return;
    if (m_downloads.size() >= kMaximumDownloads) throw StateError(kDownloadCapacity);
    auto entry = std::make_shared<Download>();
    entry->post = std::move(post);
    entry->wanted = std::move(wanted);
    entry->lastActivity = m_inputs.now();
    // Must come before the query, whose first check demands that the download is listed. If the
    // query then fails for a passing reason, the entry remains and a later tick tries again.
    m_downloads.push_back(entry);
    auto querying = own(query(entry), "area voice query");
    co_await querying;
}

void AreaVoiceTransfer::cancel(const std::string& postId) {
    const auto found = std::find_if(m_downloads.begin(), m_downloads.end(),
                                    [&](const auto& download) { return download->post.id == postId; });
    if (found != m_downloads.end()) {
        // The pull is closed as well as dropped, because a takeBlock() in progress may share it;
        // its proof is then no longer owned.
        if ((*found)->pull) (*found)->pull->close();
        m_downloads.erase(found);
    }
    dropQueued(postId, false);
}

// Goes further than cancel(): it also ends serving the post, so its offers and every queued
// control for it disappear.
void AreaVoiceTransfer::retire(const std::string& postId) {
    cancel(postId);
    std::erase_if(m_offers, [&](const auto& entry) { return std::get<2>(entry.first) == postId; });
    dropQueued(postId, true);
}

void AreaVoiceTransfer::retireAll() {
    std::vector<std::string> ids;
    // Ids are copied first because cancel() erases from m_downloads, which would break a loop
    // running over it.
    for (const auto& download : m_downloads) ids.push_back(download->post.id);
    for (const auto& id : ids) cancel(id);
    m_offers.clear();
    m_queue.clear();
}

QCoro::Task<void> AreaVoiceTransfer::query(std::shared_ptr<Download> download) {
    // The flag keeps a tick from starting a second query while one still awaits its inventory, as
    // two would overwrite each other's exchange in the pull.
    if (!downloadCheck(download) || download->querying) co_return;
    const FlagScope querying(download->querying);
    download->lastActivity = m_inputs.now();
    const auto wanted = downloadWanted(download);
    auto reading = m_inputs.files->inventory(download->post, wanted, false);
    const FileChunkInventory held = co_await reading;
    if (!downloadCheck(download)) co_return;
    // Every block may already be stored, for instance when an earlier finish failed, so no peer is
    // needed.
    if (held.complete()) {
        auto finishing = finish(download);
        co_await finishing;
        co_return;
    }
    // The usable links, grouped by peer in the order they come.
    std::vector<std::pair<std::string, std::vector<AreaVoiceLink>>> peers;
    for (auto& link : m_inputs.links()) {
        if (!linkCheck(link)) continue;
        auto found = std::find_if(peers.begin(), peers.end(), [&](const auto& entry) { return entry.first == link.peer; });
        if (found == peers.end()) {
            peers.emplace_back(link.peer, std::vector<AreaVoiceLink>{});
            found = std::prev(peers.end());
        }
        found->second.push_back(std::move(link));
    }
    if (peers.empty()) {
        // With no peer to ask, this restarts the waiting time, so a download that never had a link
        // is tried again after kRequery and not on each tick.
        download->lastActivity = m_inputs.now();
        co_return;
    }
    // Successive queries walk over the peers first, each peer's links second.
    const auto count = static_cast<std::int64_t>(peers.size());
    // With two peers, A having two links and B one, rotations 0 to 3 choose A's first link, B's
    // link, A's second link and B's link again.
    const std::int64_t rotation = download->rotation++;
    auto& links = peers[static_cast<std::size_t>(rotation % count)].second;
    // High-bandwidth links are tried first; the stable form keeps the given order within both
    // groups.
    std::stable_partition(links.begin(), links.end(), [](const AreaVoiceLink& link) { return link.highBandwidth; });
    const AreaVoiceLink chosen =
        links[static_cast<std::size_t>((rotation / count) % static_cast<std::int64_t>(links.size()))];
    // One pull serves the whole download. Later queries reuse it, and query() replaces its
    // inventory and exchange.
    if (!download->pull) {
        download->pull = AreaVoicePull::make(download->post.id, *download->post.voice, download->post.deadline, held,
                                             m_inputs.now, wanted);
    }
    download->link = chosen;
    download->lastActivity = m_inputs.now();
    AreaVoiceControl control = download->pull->query(chosen.peer, nonce(), held);
    queue(chosen, std::move(control), wanted);
}

QCoro::Task<void> AreaVoiceTransfer::finish(std::shared_ptr<Download> download) {
    // Both query() and takeBlock() can reach this point for the same clip; the later one leaves
    // completion to the first.
    if (download->finishing) co_return;
    const FlagScope finishing(download->finishing);
    try {
        auto completing = m_inputs.files->complete(download->post, downloadWanted(download));
        co_await completing;
    } catch (const FormatError&) {
        // The clip failed its final check: the download ends here, and so
        // must the wait of whoever asked for it.
        const auto error = std::current_exception();
        // While completion was awaited the post may have been cancelled and started anew, and that
        // newer download must not be cancelled here.
        if (findDownload(download->post.id) == download) cancel(download->post.id);
        if (m_inputs.abandoned) m_inputs.abandoned(download->post.id, error);
        throw;
    }
    // Success ends the download too: cancel() removes it from the list. Errors other than
    // FormatError skip this, so the entry stays and a later query finds the clip complete and
    // finishes again.
    if (downloadCheck(download)) cancel(download->post.id);
}

// --- Receiving --------------------------------------------------------------

QCoro::Task<void> AreaVoiceTransfer::receive(AreaVoiceLink link, AreaVoiceControl control) {
    if (m_closed) co_return;
    auto receiving = own(receiveSteps(std::move(link), std::move(control)), "area voice receive");
    co_await receiving;
}

QCoro::Task<void> AreaVoiceTransfer::receiveSteps(AreaVoiceLink link, AreaVoiceControl control) {
    if (!linkCheck(link) || !m_inputs.post) co_return;
    // The post comes from the local lookup, the control supplies only its id. Controls for unknown
    // or unusable posts are ignored without an answer.
    std::optional<AreaPost> post = m_inputs.post(control.postId());
    if (!post || !usable(*post)) co_return;
    switch (control.action()) {
    case AreaVoiceAction::query: {
        auto answering = answerQuery(std::move(link), std::move(control), std::move(*post));
        co_await answering;
        break;
    }
    case AreaVoiceAction::offer: {
        auto taking = takeOffer(std::move(link), std::move(control), std::move(*post));
        co_await taking;
        break;
    }
    case AreaVoiceAction::request: {
        auto answering = answerRequest(std::move(link), std::move(control), std::move(*post));
        co_await answering;
        break;
    }
    case AreaVoiceAction::block: {
        auto taking = takeBlock(std::move(link), std::move(control), std::move(*post));
        co_await taking;
        break;
    }
    }
}

QCoro::Task<void> AreaVoiceTransfer::answerQuery(AreaVoiceLink link, AreaVoiceControl control, AreaPost post) {
    const OfferKey key{link.route.get(), control.nonce(), control.postId()};
    {
        Budget& route = budget(link);
        const ProtocolTime now = m_inputs.now();
        // A sliding window: queries older than kQueryWindow stop counting. One refused below for
        // lack of offer room isn't counted either.
        std::erase_if(route.queries, [&](ProtocolTime at) { return now - at >= kQueryWindow; });
        if (route.queries.size() >= kQueriesPerRoute) co_return;
        if (!offerRoomFor(key, link)) co_return;
        route.queries.push_back(now);
    }
    std::weak_ptr<const AreaVoiceTransfer> weak = weak_from_this();
    const std::function<bool()> check = [weak, link, post] {
        const auto self = weak.lock();
        return self && self->linkCheck(link) && self->usable(post);
    };
    auto reading = m_inputs.files->inventory(post, check, false);
    const FileChunkInventory held = co_await reading;
    if (!check()) co_return;
    // Neither complete nor partly stored here: nothing to offer.
    if (held.heldOffsets().begin() == held.heldOffsets().end()) co_return;
    auto offer = std::make_shared<Offer>(Offer{link, AreaVoiceControl::offer(control.nonce(), control.postId(), held),
                                               post, m_inputs.now() + kOfferLifetime});
    // Asked a second time because other queries may have taken the remaining places while the
    // inventory was read.
    if (!offerRoomFor(key, link)) co_return;
    m_offers.emplace(key, offer);
    std::weak_ptr<Offer> weakOffer = offer;
    // Lets the queue drop this offer once it has expired or been replaced. The weak pointer keeps
    // a queued send from prolonging the offer's life.
    const std::function<bool()> wanted = [weak, key, weakOffer] {
        const auto self = weak.lock();
        const auto present = weakOffer.lock();
        return self && present && self->usable(present->post) && self->m_inputs.now() < present->expires &&
               self->offerCurrent(key, present);
    };
    queue(link, offer->control, wanted);
}

QCoro::Task<void> AreaVoiceTransfer::takeOffer(AreaVoiceLink link, AreaVoiceControl control, AreaPost post) {
    const auto download = findDownload(post.id);
    // An offer counts only over the route that was last queried, so a late answer from a
    // previously tried link is ignored.
    if (!downloadCheck(download) || !download->link || !download->link->sameRoute(link) || !download->pull) co_return;
    // The request returned here is discarded. The call tests that the offer belongs to the present
    // exchange and marks its window as requested, so a repeated offer arriving during the co_await
    // below gets nowhere.
    if (!download->pull->offer(link.peer, control)) co_return;
    const auto wanted = downloadWanted(download);
    const auto viaLink = linkWanted(link);
    const std::function<bool()> check = [wanted, viaLink] { return wanted() && viaLink(); };
    auto preparing = m_inputs.files->inventory(download->post, check, true);
    const FileChunkInventory held = co_await preparing;
    if (!check()) co_return;
    if (held.complete()) {
        auto finishing = finish(download);
        co_await finishing;
        co_return;
    }
    // Reopens the exchange under the same nonce with the inventory just read, clearing the window
    // marked above; the returned query is not sent. The offer is then applied again, so the
    // request rests on what is held now.
    download->pull->query(link.peer, control.nonce(), held);
    if (auto request = download->pull->offer(link.peer, control)) {
        download->lastActivity = m_inputs.now();
        queue(link, std::move(*request), wanted);
    }
}

QCoro::Task<void> AreaVoiceTransfer::answerRequest(AreaVoiceLink link, AreaVoiceControl control, AreaPost post) {
    const OfferKey key{link.route.get(), control.nonce(), control.postId()};
    const auto found = m_offers.find(key);
    if (found == m_offers.end()) co_return;
    const auto offer = found->second;
    const AreaVoiceDescriptor& descriptor = *post.voice;
    // One request at a time is served per offer, and the requested inventory must describe this
    // very file before its offsets mean anything.
    if (offer->busy || !control.inventory() || m_inputs.now() >= offer->expires ||
        control.inventory()->fileHash() != descriptor.fileHash() ||
        control.inventory()->fileSize() != descriptor.fileSize()) {
        co_return;
    }
    const FlagScope busy(offer->busy);
    std::weak_ptr<const AreaVoiceTransfer> weak = weak_from_this();
    std::weak_ptr<Offer> weakOffer = offer;
    // Capturing by reference is fine here because the lambda stays within this coroutine's frame;
    // `wanted` below goes into the queue and therefore holds weak pointers.
    const auto still = [this, &link, &post, &key, &offer] {
        return linkCheck(link) && usable(post) && offerCurrent(key, offer);
    };
    const std::function<bool()> wanted = [weak, key, weakOffer] {
        const auto self = weak.lock();
        const auto present = weakOffer.lock();
        return self && present && self->usable(present->post) && self->m_inputs.now() < present->expires &&
               self->offerCurrent(key, present);
    };
    // Steps through block starts: a file of two and a half blocks gives offsets 0, 1 and 2 times
    // kBlockSize. Only blocks both requested and offered are read.
    for (std::int64_t offset = 0; offset < descriptor.fileSize(); offset += AreaVoiceDescriptor::kBlockSize) {
        if (!control.inventory()->contains(offset) || !offer->control.inventory()->contains(offset)) continue;
        if (!still()) co_return;
        auto reading = m_inputs.files->readBlock(post, offset);
        std::optional<Bytes> bytes = co_await reading;
        // A block that can't be read is skipped and the rest still go out, whereas one that fails
        // its digest ends the whole answer.
        if (!bytes) continue;
        if (!descriptor.matchesBlock(offset, *bytes) || !still()) co_return;
        queue(link, AreaVoiceControl(AreaVoiceAction::block, control.nonce(), control.postId(), std::nullopt, offset,
                                     std::move(*bytes)),
              wanted);
    }
}

QCoro::Task<void> AreaVoiceTransfer::takeBlock(AreaVoiceLink link, AreaVoiceControl control, AreaPost post) {
    const auto download = findDownload(post.id);
    if (!downloadCheck(download) || !download->link || !download->link->sameRoute(link) || !download->pull) co_return;
    // A separate shared_ptr keeps the pull alive through the awaits, since cancel() may drop the
    // download meanwhile.
    const auto pull = download->pull;
    std::optional<AreaVoiceBlockProof> proof = pull->block(link.peer, control);
    if (!proof) co_return;
    try {
        auto persisting = m_inputs.files->persist(download->post, *proof);
        const FileChunkInventory held = co_await persisting;
        if (!downloadCheck(download) || !linkCheck(link)) co_return;
        // False when a new query began while the block was being stored: its proof belongs to an
        // older epoch, and the newer exchange decides what to request.
        if (!pull->committed(*proof, held)) co_return;
        download->lastActivity = m_inputs.now();
        if (held.complete()) {
            auto finishing = finish(download);
            co_await finishing;
        } else if (auto request = pull->nextRequest()) {
            queue(link, std::move(*request), downloadWanted(download));
        }
    } catch (...) {
        // Has an effect only while the proof is still owned. If finish() threw after the commit,
        // the offset is already gone from the pull and this does nothing.
        pull->failed(*proof);
        throw;
    }
}

// --- Upkeep and close ---------------------------------------------------------

QCoro::Task<void> AreaVoiceTransfer::tick() {
    if (m_closed) co_return;
    auto ticking = own(tickSteps(), "area voice tick");
    co_await ticking;
}

QCoro::Task<void> AreaVoiceTransfer::tickSteps() {
    if (m_closed) co_return;
    const ProtocolTime now = m_inputs.now();
    std::erase_if(m_offers, [&](const auto& entry) {
        const Offer& offer = *entry.second;
        return now >= offer.expires || !linkCheck(offer.link) || !usable(offer.post);
    });
    std::vector<AreaVoiceLink> usableLinks;
    for (auto& link : m_inputs.links()) {
        if (linkCheck(link)) usableLinks.push_back(std::move(link));
    }
    std::erase_if(m_budgets, [&](const auto& entry) {
        return std::none_of(usableLinks.begin(), usableLinks.end(),
                            [&](const AreaVoiceLink& link) { return link.route.get() == entry.first; });
    });
    // A copy, because the queries awaited below can add or remove downloads; the check by pointer
    // then skips entries that have gone or been replaced.
    const auto downloads = m_downloads;
    for (const auto& download : downloads) {
        if (m_closed) co_return;
        if (findDownload(download->post.id) != download) continue;
        if (!downloadCheck(download)) {
            cancel(download->post.id);
            continue;
        }
        // A lost link leads to a new query at once, without waiting for kRequery to pass. A
        // download that has no link yet waits like a quiet one.
        const bool linkHolds = !download->link || linkCheck(*download->link);
        if (linkHolds && m_inputs.now() - download->lastActivity < kRequery) continue;
        try {
            auto querying = query(download);
            co_await querying;
        } catch (...) {
            report(std::current_exception());
        }
    }
    // Budgets grow with time alone, which wakes nothing, so blocks held back for lack of budget
    // depend on this call.
    pump();
}

QCoro::Task<void> AreaVoiceTransfer::close() {
    // The first caller starts the closing and later ones await the same result, so the steps run
    // once and everyone returns after they end.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps());
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> AreaVoiceTransfer::closeSteps() {
    // Set first: operations resuming while the tasks are closed then fail their link and post
    // checks and can't queue anything more.
    m_closed = true;
    for (const auto& download : m_downloads) {
        if (download->pull) download->pull->close();
    }
    m_downloads.clear();
    m_queue.clear();
    m_offers.clear();
    // Every owned operation and the running send loop end first.
    auto closing = m_tasks.close();
    co_await closing;
    m_budgets.clear();
}

}  // namespace ulvox
