/*
 * Passes received packets on to the other Bitchat links. receive asks the policy whether to relay,
 * and admit then authenticates the packet, drops repeats, charges it against the limits and arms a
 * timer with a random delay. When the timer fires, runJob starts one forward per chosen target,
 * which splits the packet if the link needs it and writes the pieces. The seen keys, jobs and
 * fragment flows live in one owner and are cleared together by retire, which is final. Each stage
 * asks the liveness gates again, because owner, links and keys can change while a coroutine or
 * timer waits.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_relay_runtime.h"

#include <algorithm>
#include <exception>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"

namespace ulvox::bitchat {

namespace {

constexpr int kRelayFragmentType = static_cast<int>(BitchatType::fragment);
constexpr const char* kRelayPurpose = "relay";

std::string linkKeyOf(const BleBitchatLink& link) {
    return BitchatDiscoveryGeneration::linkKey(link.role(), link.device());
}

// The type is that of the whole packet, before any split for the target. Types not listed,
// incoming fragments among them, travel as media.
TransmissionPriority relayPriority(int type) {
    switch (type) {
        case 1:
        case 2:
        case 3:
        case 16: return TransmissionPriority::publicPost;
        default: return TransmissionPriority::media;
    }
}

// Latches false: the first false answer or error retires it for good.
class LatchingGate {
public:
    explicit LatchingGate(BitchatGate test) : m_test(std::move(test)) {}
    // An empty gate counts as false. After the first failure the test is not called again, so a
    // condition that becomes true later cannot revive a permission.
    bool current() {
        if (m_retired) return false;
        try {
            if (!m_test || !m_test()) m_retired = true;
        } catch (...) {
            m_retired = true;
        }
        return !m_retired;
    }

private:
    BitchatGate m_test;
    bool m_retired = false;
};

}  // namespace

// The permission to relay one packet. The job keeps it, so a key or link that went away once ends
// the job even if it returns.
struct BitchatRelayOwner::Authentication {
    explicit Authentication(BitchatGate test) : gate(std::move(test)) {}
    bool current() { return gate.current(); }
    LatchingGate gate;
};

struct BitchatRelayOwner::Job {
    // The link the packet came in on; it must stay usable until the job is done, though nothing is
    // written to it.
    std::shared_ptr<BleBitchatLink> link;
    std::vector<std::shared_ptr<BleBitchatLink>> targets;
    std::shared_ptr<Authentication> authentication;
    std::unique_ptr<Timer> timer;
    // Drawn by the first target that needs a split and shared by the others, so every target's
    // pieces carry the same stream id.
    std::optional<Bytes> fragmentStream;
    // The packet with its TTL lowered.
    Bytes bytes;
    bool retired = false;

    // Coroutines may still hold the job after it has left the map, and the flag is what stops
    // their next write. The timer is already gone once the job has fired.
    void retire() {
        retired = true;
        if (timer) timer->stop();
    }
};

BitchatRelayFactory bitchatRelayFactory(TimerFactory& timers) {
    // The timer factory is captured by reference and must outlive the returned function.
    return [&timers](std::shared_ptr<BitchatDiscoveryGeneration> generation, std::shared_ptr<BitchatRoom> room,
                     std::shared_ptr<BitchatRoomRadio> binding) -> std::shared_ptr<BitchatRelay> {
        return std::make_shared<BitchatRelayOwner>(std::move(generation), std::move(room), std::move(binding),
                                                   timers);
    };
}

BitchatRelayOwner::BitchatRelayOwner(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                     std::shared_ptr<BitchatRoom> room, std::shared_ptr<BitchatRoomRadio> binding,
                                     TimerFactory& timers)
    : m_generation(generation), m_room(std::move(room)), m_binding(std::move(binding)), m_timers(timers) {
    // Fixed at construction: when the transport moves to another epoch, current() fails and this
    // owner retires.
    m_relayEpoch = generation->m_runtime.transport().relayEpoch();
}

// Stops pending timers and marks jobs that a running coroutine still holds.
BitchatRelayOwner::~BitchatRelayOwner() { retire(); }

bool BitchatRelayOwner::current() {
    // A nested call made from within the checks below answers false instead of recursing, and does
    // not retire the owner.
    if (m_retired || m_checking) return false;
    m_checking = true;
    bool holds = false;
    try {
        const auto generation = m_generation.lock();
        holds = generation && generation->visible() && generation->room() == m_room &&
                generation->binding() == m_binding && m_room && m_room->ownsRadio(m_binding) &&
                generation->m_runtime.transport().relayAllowed() &&
                generation->m_runtime.transport().relayEpoch() == m_relayEpoch;
    } catch (...) {
        holds = false;
    }
    m_checking = false;
    // A failed check, or one that throws, is final: a new owner is needed even if the conditions
    // hold again.
    if (!holds) retire();
    // Reads m_retired rather than holds, since the owner may have been retired while the checks
    // ran.
    return !m_retired;
}

// Jobs are retired before the map is cleared, because a running forward keeps its job alive and
// looks at the flag. Nothing here sets m_retired back.
void BitchatRelayOwner::retire() {
    m_retired = true;
    for (auto& entry : m_jobs) entry.second->retire();
    m_jobs.clear();
    m_seen.clear();
    m_seenOrder.clear();
    m_flows.clear();
}

// Completed flows count as zero, since claim resets their bytes. The sum spans all flows, so the
// limit is shared between links and senders.
std::size_t BitchatRelayOwner::pendingFragmentBytes() const {
    std::size_t total = 0;
    for (const auto& entry : m_flows) total += entry.second.bytes;
    return total;
}

// The registered link must be this very object. A device that reconnects gets the same key but a
// new link, and work tied to the old one then ends.
bool BitchatRelayOwner::linkHolds(const std::shared_ptr<BleBitchatLink>& link) {
    const auto generation = m_generation.lock();
    return generation && generation->usable(link) && generation->link(linkKeyOf(*link)) == link;
}

QCoro::Task<void> BitchatRelayOwner::receive(BitchatFrame frame, std::shared_ptr<BleBitchatLink> link,
                                             std::vector<std::shared_ptr<BleBitchatLink>> links) {
    const auto generation = m_generation.lock();
    if (!generation || !link) co_return;
    std::vector<std::shared_ptr<BleBitchatLink>> live;
    // The list dates from the packet's arrival, so links that have gone since are taken out before
    // the policy counts them.
    for (const auto& candidate : links) {
        if (generation->usable(candidate)) live.push_back(candidate);
    }
    // The count includes the link the packet came from: with three live links the policy is told
    // 3, while at most two can become targets.
    const BitchatRelayDecision decision = BitchatRelayPolicy::decide(static_cast<std::int64_t>(live.size()), frame,
                                                                     generation->snapshot()->peerId);
    if (!current() || !generation->usable(link) || !decision.relay) co_return;
    std::vector<std::shared_ptr<BleBitchatLink>> targets;
    for (const auto& candidate : live) {
        if (candidate != link) targets.push_back(candidate);
    }
    if (targets.empty()) co_return;
    co_await admit(shared_from_this(), std::move(frame), std::move(link), std::move(live), std::move(targets),
                   decision);
}

QCoro::Task<std::shared_ptr<BitchatRelayOwner::Authentication>> BitchatRelayOwner::authenticate(
    std::shared_ptr<BitchatRelayOwner> self, BitchatFrame frame, BitchatGate live, std::int64_t nowMs) {
    using Check = BitchatRelayAuthenticationPolicy::Check;
    if (!live()) co_return std::shared_ptr<Authentication>{};
    // refuse ends the relay, carry lets the packet through without a signature check, and the
    // remaining result needs the sender's keys.
    const Check check = BitchatRelayAuthenticationPolicy::classify(frame, nowMs);
    if (check == Check::refuse) co_return std::shared_ptr<Authentication>{};
    if (check == Check::carry) {
        if (!live()) co_return std::shared_ptr<Authentication>{};
        co_return std::make_shared<Authentication>(live);
    }
    const auto generation = self->m_generation.lock();
    if (!generation) co_return std::shared_ptr<Authentication>{};
    const ByteView senderView = frame.sender();
    const Bytes sender(senderView.begin(), senderView.end());
    auto privateLookup = generation->m_privateOwner->publicKeys(sender);
    std::shared_ptr<BitchatPublicKeyRead> privateRead = co_await std::move(privateLookup);
    // live() is asked on both sides of the key read's own check, so a change during that check is
    // noticed too.
    if (!privateRead || !live() || !privateRead->current() || !live()) co_return std::shared_ptr<Authentication>{};
    auto generationLookup = generation->publicKeys(sender);
    std::shared_ptr<BitchatPublicKeyRead> generationRead = co_await std::move(generationLookup);
    if (!generationRead || !live() || !privateRead->current() || !live() || !generationRead->current()) {
        co_return std::shared_ptr<Authentication>{};
    }
    std::optional<BitchatRelayKeys> held;
    // The signature is tested with the generation's keys; the private read serves as a condition
    // that must stay current. With no known keys, held stays empty and signatureHolds decides.
    if (const auto& keys = generationRead->keys()) held = BitchatRelayKeys{keys->noiseKey(), keys->signingKey()};
    if (!BitchatRelayAuthenticationPolicy::signatureHolds(frame, held)) co_return std::shared_ptr<Authentication>{};
    if (!live() || !privateRead->current() || !live() || !generationRead->current()) co_return std::shared_ptr<Authentication>{};
    // The lasting gate holds the private read but not generationRead, so a change in the latter
    // does not stop a job already let through.
    co_return std::make_shared<Authentication>(
        [live, privateRead] { return live() && privateRead->current() && live(); });
}

QCoro::Task<void> BitchatRelayOwner::admit(std::shared_ptr<BitchatRelayOwner> self, BitchatFrame frame,
                                           std::shared_ptr<BleBitchatLink> link,
                                           std::vector<std::shared_ptr<BleBitchatLink>> live,
                                           std::vector<std::shared_ptr<BleBitchatLink>> targets,
                                           BitchatRelayDecision decision) {
    const auto generation = self->m_generation.lock();
    if (!generation) co_return;
    const std::int64_t nowMs = generation->m_runtime.wallClockMilliseconds();
    const std::weak_ptr<BitchatRelayOwner> weak = self;
    // Holds the owner weakly, because the job that the owner keeps will store this gate.
    const BitchatGate liveTest = [weak, link] {
        const auto owner = weak.lock();
        return owner && owner->current() && owner->linkHolds(link);
    };
    auto authenticating = authenticate(self, frame, liveTest, nowMs);
    const std::shared_ptr<Authentication> authentication = co_await std::move(authenticating);
    if (!authentication || !authentication->current() || !liveTest()) co_return;

    const std::optional<Bytes> payload = BitchatPayload::tryDecode(frame);
    if (!payload) co_return;
    const std::string key = BitchatRelayPolicy::relayKey(frame, *payload);

    const ProtocolTime now = generation->m_runtime.transport().now();
    // The expiry windows and the order of m_seenOrder need time that does not run backwards, so an
    // earlier reading retires the whole owner.
    if (self->m_lastNow && now < *self->m_lastNow) {
        self->retire();
        co_return;
    }
    self->m_lastNow = now;
    // A flow's age runs from its first fragment, not its latest. One exactly kFlowFor old is kept;
    // a fragment arriving after removal opens a new flow and pays a new claim.
    for (auto flow = self->m_flows.begin(); flow != self->m_flows.end();) {
        flow = now - flow->second.startedAt > kFlowFor ? self->m_flows.erase(flow) : std::next(flow);
    }
    // Entries are appended in time order, so the scan can stop at the first one young enough.
    while (!self->m_seenOrder.empty() && self->m_seenOrder.front().second < now - kSeenFor) {
        self->m_seen.erase(self->m_seenOrder.front().first);
        self->m_seenOrder.pop_front();
    }

    const bool fragment = frame.type() == kRelayFragmentType;
    // Fragments skip the repeat test, and claim charges their repeats instead.
    if (!fragment) {
        if (self->m_seen.count(key) != 0) {
            // Hearing the packet again while it waits cancels our copy, but only with more than
            // two live links. With two, the arrival link and a single target, the pending job is
            // kept. A job already sending is still in the map and stops at its next check.
            if (live.size() > 2) {
                const auto pending = self->m_jobs.find(JobKey(key));
                if (pending != self->m_jobs.end()) {
                    pending->second->retire();
                    self->m_jobs.erase(pending);
                }
            }
            co_return;
        }
        // Noted before the limits below, so a packet they turn away is not tried again while its
        // key is remembered.
        self->m_seen.emplace(key, now);
        self->m_seenOrder.emplace_back(key, now);
    }
    if (self->m_seen.size() > kMaximumSeen) {
        // Trims the oldest keys to a lower mark than the one that triggers it, so not every new
        // packet causes a trim. A trimmed key may be relayed again.
        while (self->m_seen.size() > kSeenAfterTrim && !self->m_seenOrder.empty()) {
            self->m_seen.erase(self->m_seenOrder.front().first);
            self->m_seenOrder.pop_front();
        }
    }
    if (self->m_jobs.size() >= kMaximumJobs) co_return;
    if (!self->claim(frame, link, now)) co_return;

    auto job = std::make_shared<Job>();
    job->link = link;
    job->targets = self->select(targets, frame, key);
    job->authentication = authentication;
    // The dereference relies on receive having gone on only with decision.relay set.
    job->bytes = *decision.bytes();
    // Each fragment gets a number of its own, so fragments never replace each other's jobs; other
    // packets use the relay key, by which a repeat finds them.
    const JobKey jobKey = fragment ? JobKey(self->m_nextFragmentJob++) : JobKey(key);
    const std::int64_t delay = self->randomDelay(decision);
    job->timer = self->m_timers.createSingleShot(std::chrono::milliseconds(delay));
    const std::weak_ptr<Job> weakJob = job;
    // Both captures are weak: the job owns the timer, and a strong capture in the timer's own
    // handler would keep the job alive through itself.
    QObject::connect(job->timer.get(), &Timer::fired, [weak, jobKey, weakJob] {
        const auto owner = weak.lock();
        const auto fired = weakJob.lock();
        if (owner && fired) owner->fire(jobKey, fired);
    });
    // Stored before the timer starts, since the map is what keeps the job alive until it fires.
    self->m_jobs.insert_or_assign(jobKey, job);
    job->timer->start();
}

std::int64_t BitchatRelayOwner::randomDelay(const BitchatRelayDecision& decision) {
    const auto generation = m_generation.lock();
    // The result lies between 0 and bound, both included; a missing generation or a bound of zero
    // or less gives no delay.
    return decision.delay([&generation](std::int64_t bound) -> std::int64_t {
        if (!generation || bound <= 0) return 0;
        // Rejection sampling keeps every delay in the range equally likely.
        const auto span = static_cast<std::uint64_t>(bound) + 1;
        // For a bound of 9 the span is 10 and UINT64_MAX % 10 is 5, so the top six values are
        // drawn again and the rest divide evenly. A value of 27 gives 7.
        const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
        for (;;) {
            std::uint8_t bytes[8];
            generation->m_runtime.random(bytes);
            std::uint64_t value = 0;
            for (const auto b : bytes) value = (value << 8) | b;
            if (value < limit) return static_cast<std::int64_t>(value % span);
        }
    });
}

// The key names the link, so relayed traffic is charged to the link that brought it.
bool BitchatRelayOwner::claimIngress(const std::shared_ptr<BleBitchatLink>& link) {
    const auto generation = m_generation.lock();
    return generation &&
           generation->m_runtime.transport().claimPublicIngress(kRelayPurpose, "relay:" + linkKeyOf(*link));
}

// A non-fragment costs one claim. A fragment stream pays on opening and its new indexes are then
// free: with three fragments, index 0 claims, 1 and 2 pass, and a second copy of 1 claims again.
bool BitchatRelayOwner::claim(const BitchatFrame& frame, const std::shared_ptr<BleBitchatLink>& link,
                              ProtocolTime now) {
    if (frame.type() != kRelayFragmentType) return claimIngress(link);
    const auto fragment = BitchatFragment::tryDecode(frame);
    if (!fragment) return false;
    const auto recipient = frame.recipient();
    const std::string flowKey = linkKeyOf(*link) + ":" + hexEncode(frame.sender()) + ":" +
                                hexEncode(fragment->streamId()) + ":" +
                                (frame.isBroadcast() || !recipient ? std::string() : hexEncode(*recipient));
    auto found = m_flows.find(flowKey);
    if (found == m_flows.end()) {
        // The table limit is tested first, so a full table does not use up a claim.
        if (m_flows.size() >= kMaximumFlows || !claimIngress(link)) return false;
        Flow flow;
        flow.link = link;
        flow.total = fragment->total();
        flow.type = fragment->packetType();
        flow.startedAt = now;
        found = m_flows.emplace(flowKey, std::move(flow)).first;
    }
    Flow& flow = found->second;
    // Later fragments must agree with the one that opened the flow. The link is compared as an
    // object too, because a reconnected device produces the same flow key.
    if (flow.link != link || flow.total != fragment->total() || flow.type != fragment->packetType()) return false;
    if (!flow.complete && flow.indexes.count(fragment->index()) == 0) {
        // The fragment header is left out; just the content counts towards the pending limit.
        const std::size_t length = fragment->payload().size() - kBitchatFragmentHeader;
        // A refused fragment is not recorded, so the same index can be tried again once other
        // flows finish or expire.
        if (length + pendingFragmentBytes() > kMaximumPendingFragmentBytes) return false;
        flow.indexes.insert(fragment->index());
        flow.bytes += length;
        if (flow.indexes.size() == static_cast<std::size_t>(flow.total)) {
            // The finished flow gives back its bytes but stays in the table until it expires, so
            // late repeats are still recognised and charged.
            flow.complete = true;
            flow.bytes = 0;
            flow.indexes.clear();
        }
        return true;
    }
    return claimIngress(link);
}

std::vector<std::shared_ptr<BleBitchatLink>> BitchatRelayOwner::select(
    const std::vector<std::shared_ptr<BleBitchatLink>>& targets, const BitchatFrame& frame, const std::string& key) {
    std::vector<BitchatRelayCandidate> candidates;
    candidates.reserve(targets.size());
    // Candidates are built in the order of targets, because the policy answers with positions in
    // that list.
    for (const auto& target : targets) candidates.push_back({target->role() == BleRole::central, target->device()});
    std::vector<std::shared_ptr<BleBitchatLink>> chosen;
    for (const auto index : BitchatRelayPolicy::select(candidates, frame, key)) chosen.push_back(targets[index]);
    return chosen;
}

void BitchatRelayOwner::fire(const JobKey& key, const std::shared_ptr<Job>& job) {
    job->timer.reset();
    const auto generation = m_generation.lock();
    // A retired job can still get here, so it is dropped before a generation job is started for
    // it.
    if (!generation || job->retired) {
        forget(key, job);
        return;
    }
    const auto self = shared_from_this();
    generation->job([self, key, job] { return runJob(self, key, job); });
}

QCoro::Task<void> BitchatRelayOwner::runJob(std::shared_ptr<BitchatRelayOwner> self, JobKey key,
                                            std::shared_ptr<Job> job) {
    std::exception_ptr failure;
    try {
        std::vector<SharedResult<void>> writes;
        // The forwards are all begun before the first is awaited, so a slow target does not hold
        // back the others.
        for (const auto& target : job->targets) {
            writes.push_back(SharedResult<void>::fromTask(forward(self, job, target)));
        }
        for (const auto& write : writes) {
            // Caught per write, so the remaining ones are still awaited after a failure; the first
            // failure is the one rethrown.
            try {
                co_await write;
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    self->forget(key, job);
    if (failure) std::rethrow_exception(failure);
}

void BitchatRelayOwner::forget(const JobKey& key, const std::shared_ptr<Job>& job) {
    const auto found = m_jobs.find(key);
    // The entry is compared with the job, since a newer job may have taken the same key after its
    // seen entry expired; that one must stay.
    if (found != m_jobs.end() && found->second == job) m_jobs.erase(found);
    job->retire();
}

QCoro::Task<void> BitchatRelayOwner::forward(std::shared_ptr<BitchatRelayOwner> self, std::shared_ptr<Job> job,
                                             std::shared_ptr<BleBitchatLink> target) {
    const std::weak_ptr<BitchatRelayOwner> weak = self;
    const std::weak_ptr<Job> weakJob = job;
    const auto arrival = job->link;
    // Covers owner, job, permission and both links. It holds owner and job weakly, so a queued
    // write does not keep them alive.
    const BitchatGate live = [weak, weakJob, arrival, target] {
        const auto owner = weak.lock();
        const auto held = weakJob.lock();
        return owner && held && owner->current() && !held->retired && held->authentication->current() &&
               owner->linkHolds(arrival) && owner->linkHolds(target);
    };
    try {
        if (!live()) co_return;
        const auto generation = self->m_generation.lock();
        if (!generation) co_return;
        BitchatBleBackend& backend = generation->m_backend;
        auto asking = backend.maximumBitchatPacketLength(target->device(), target->role());
        const int packetLength = co_await std::move(asking);
        // Asking for the packet length suspends, so the gate is tested again before the job's
        // bytes are used.
        if (!live()) co_return;
        const BitchatFrame whole = BitchatFrame::parse(job->bytes);
        std::vector<BitchatFrame> pieces;
        // A negative length is treated as zero, which sends the packet to the split rather than
        // turning into a huge unsigned value.
        if (job->bytes.size() <= static_cast<std::size_t>(std::max(packetLength, 0))) {
            pieces.push_back(whole);
        } else {
            if (!job->fragmentStream) {
                Bytes stream(kBitchatFragmentIdSize);
                generation->m_runtime.random(stream);
                job->fragmentStream = std::move(stream);
            }
            auto split = BitchatFragments::splitRelay(whole, packetLength, *job->fragmentStream);
            // If the packet cannot be split for this length, the target gets nothing.
            if (!split) co_return;
            pieces = std::move(*split);
        }
        // Taken from the whole packet, so its pieces keep its priority instead of being ranked as
        // fragments.
        const TransmissionPriority priority = relayPriority(whole.type());
        for (const BitchatFrame& piece : pieces) {
            if (!live()) co_return;
            // The operation gets its own copies of bytes, device and role, so it does not depend
            // on this loop's variables when it runs.
            const Bytes pieceBytes(piece.bytes().begin(), piece.bytes().end());
            const std::string device = target->device();
            const BleRole role = target->role();
            BitchatBleBackend* writer = &backend;
            const std::weak_ptr<BitchatDiscoveryGeneration> weakGeneration = generation;
            BitchatWriteOperation operation = [live, writer, weakGeneration, device, role,
                                               pieceBytes]() -> QCoro::Task<void> {
                // Tested once more at the moment of writing, as conditions may have changed since
                // the piece was offered.
                if (!weakGeneration.lock() || !live()) co_return;
                co_await writer->sendBitchat(device, role, pieceBytes);
            };
            auto offering = target->tryWrite(static_cast<std::int64_t>(pieceBytes.size()), std::move(operation),
                                             priority);
            const bool admitted = co_await std::move(offering);
            // The remaining pieces are dropped, since a stream with a gap cannot be joined. Pieces
            // already written stay sent.
            if (!admitted) co_return;
        }
    } catch (...) {
        const auto failure = std::current_exception();
        const auto generation = self->m_generation.lock();
        // A failure is reported while the gate still holds; one that follows a lost link or
        // retired job is dropped. It is not rethrown, so other targets carry on.
        if (generation && live()) generation->m_runtime.report(failure);
    }
}

}  // namespace ulvox::bitchat
