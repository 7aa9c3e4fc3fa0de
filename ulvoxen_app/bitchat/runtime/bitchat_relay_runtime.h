// BitchatRelayOwner: the relay of one discovery generation, which makes this
// device a forwarding node of the public Bitchat mesh. A received packet that
// the policy lets through and that is authentic is remembered (so a second
// copy is not repeated and, where more than two links are live, cancels the
// pending repetition), rate-limited per arrival link through the transport,
// and repeated after a random delay with a lower TTL on a subset of the other
// links, cut into relay fragments where a link's packet is too small.
//
// It relays only while the generation is visible with the same room binding
// and the transport allows relaying under the same power schedule; anything
// else retires it, and the generation makes a new one. What a peer can make
// it hold is bounded: 1000 remembered packets for 300 seconds, 512 jobs, 128
// fragment flows of 30 seconds and 4 MiB of their pending data.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bitchat/bitchat_relay_policy.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox {
class Timer;
class TimerFactory;
}  // namespace ulvox

namespace ulvox::bitchat {

class BitchatDiscoveryGeneration;

// A relay factory whose delays run on those timers.
BitchatRelayFactory bitchatRelayFactory(TimerFactory& timers);

class BitchatRelayOwner final : public BitchatRelay, public std::enable_shared_from_this<BitchatRelayOwner> {
public:
    static constexpr std::size_t kMaximumSeen = 1000;
    static constexpr std::size_t kSeenAfterTrim = 750;
    static constexpr std::size_t kMaximumJobs = 512;
    static constexpr std::size_t kMaximumFlows = 128;
    static constexpr std::size_t kMaximumPendingFragmentBytes = 4194304;
    static constexpr std::chrono::seconds kSeenFor{300};
    static constexpr std::chrono::seconds kFlowFor{30};

    BitchatRelayOwner(std::shared_ptr<BitchatDiscoveryGeneration> generation, std::shared_ptr<BitchatRoom> room,
                      std::shared_ptr<BitchatRoomRadio> binding, TimerFactory& timers);
    ~BitchatRelayOwner() override;
    BitchatRelayOwner(const BitchatRelayOwner&) = delete;
    BitchatRelayOwner& operator=(const BitchatRelayOwner&) = delete;

    bool current() override;
    void retire() override;
    // Completes once the packet is admitted or refused, not when repeated.
    QCoro::Task<void> receive(BitchatFrame frame, std::shared_ptr<BleBitchatLink> link,
                              std::vector<std::shared_ptr<BleBitchatLink>> links) override;

    // For the tests.
    std::size_t seenCount() const { return m_seen.size(); }
    std::size_t jobCount() const { return m_jobs.size(); }
    std::size_t flowCount() const { return m_flows.size(); }
    std::size_t pendingFragmentBytes() const;

private:
    struct Authentication;
    struct Job;
    struct Flow {
        std::shared_ptr<BleBitchatLink> link;
        int total = 0;
        int type = 0;
        ProtocolTime startedAt;
        bool complete = false;
        std::size_t bytes = 0;
        std::set<int> indexes;
    };
    // A packet's key, or for a fragment a number of its own.
    using JobKey = std::variant<std::string, std::uint64_t>;

    bool linkHolds(const std::shared_ptr<BleBitchatLink>& link);
    static QCoro::Task<void> admit(std::shared_ptr<BitchatRelayOwner> self, BitchatFrame frame,
                                   std::shared_ptr<BleBitchatLink> link,
                                   std::vector<std::shared_ptr<BleBitchatLink>> live,
                                   std::vector<std::shared_ptr<BleBitchatLink>> targets, BitchatRelayDecision decision);
    static QCoro::Task<std::shared_ptr<Authentication>> authenticate(std::shared_ptr<BitchatRelayOwner> self,
                                                                     BitchatFrame frame, BitchatGate live,
                                                                     std::int64_t nowMs);
    bool claim(const BitchatFrame& frame, const std::shared_ptr<BleBitchatLink>& link, ProtocolTime now);
    bool claimIngress(const std::shared_ptr<BleBitchatLink>& link);
    std::vector<std::shared_ptr<BleBitchatLink>> select(const std::vector<std::shared_ptr<BleBitchatLink>>& targets,
                                                        const BitchatFrame& frame, const std::string& key);
    void fire(const JobKey& key, const std::shared_ptr<Job>& job);
    static QCoro::Task<void> runJob(std::shared_ptr<BitchatRelayOwner> self, JobKey key, std::shared_ptr<Job> job);
    static QCoro::Task<void> forward(std::shared_ptr<BitchatRelayOwner> self, std::shared_ptr<Job> job,
                                     std::shared_ptr<BleBitchatLink> target);
    void forget(const JobKey& key, const std::shared_ptr<Job>& job);
    std::int64_t randomDelay(const BitchatRelayDecision& decision);

    std::weak_ptr<BitchatDiscoveryGeneration> m_generation;
    std::shared_ptr<BitchatRoom> m_room;
    std::shared_ptr<BitchatRoomRadio> m_binding;
    TimerFactory& m_timers;
    std::uint64_t m_relayEpoch = 0;
    // Insertion order is time order: a clock that goes back retires the owner.
    std::deque<std::pair<std::string, ProtocolTime>> m_seenOrder;
    std::map<std::string, ProtocolTime> m_seen;
    std::map<JobKey, std::shared_ptr<Job>> m_jobs;
    std::map<std::string, Flow> m_flows;
    std::uint64_t m_nextFragmentJob = 1;
    std::optional<ProtocolTime> m_lastNow;
    bool m_retired = false;
    bool m_checking = false;
};

}  // namespace ulvox::bitchat
