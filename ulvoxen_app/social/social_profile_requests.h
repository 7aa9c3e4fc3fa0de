// Both sides of a social-profile pull. SocialProfileRequests sends queries
// with fresh tokens over links and completes each with the reply that comes
// back on the same exchange (the same peer, surface and audience), within 20
// seconds. SocialProfileResponder answers a peer's query once per (peer,
// surface, token) within 20 seconds with the local profile projected for
// the link's audience. Each side holds at most 30 pending items and a
// rolling limit of 30 claims a minute, 10 per surface and peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/social/social_profile_link.h"

namespace ulvox {

class Timer;
class TimerFactory;
class SocialProfileRequests;

// One query; its result completes once, with the peer's profile (none when
// the reply carried none), or with an error.
class SocialProfileRequest {
public:
    const std::string& token() const { return m_token; }
    // False once done or owned by closed requests; it latches.
    bool current();
    // Finishes the request with SocialProfileRequestCancelled.
    void cancel();
    QCoro::Task<std::optional<ReceivedSocialProfile>> result() const;

private:
    friend class SocialProfileRequests;
    using Result = SharedResult<std::optional<ReceivedSocialProfile>>;

    std::weak_ptr<SocialProfileRequests> m_owner;
    std::string m_token;
    SocialProfileLink m_link;
    std::function<bool()> m_stillWanted;
    Result m_result;
    std::unique_ptr<Timer> m_timer;
    bool m_done = false;
};

class SocialProfileRequests : public std::enable_shared_from_this<SocialProfileRequests> {
public:
    static constexpr std::size_t kMaxPending = 30;
    static constexpr std::chrono::seconds kTimeout{20};

    SocialProfileRequests(ProtocolClockFunction now, std::shared_ptr<TimerFactory> timers);
    ~SocialProfileRequests();

    // SocialProfileRequestCancelled when closed, the link is not current or
    // not wanted; SocialProfileRequestThrottled past the limits. The query is
    // sent in the background. Must be owned by a shared pointer.
    std::shared_ptr<SocialProfileRequest> request(const SocialProfileLink& link, std::function<bool()> stillWanted);
    // True when a reply completed a pending request.
    bool receive(const SocialProfileLink& link, const ReceivedSocialProfileControl& control);
    QCoro::Task<void> close();

    std::size_t pending() const { return m_pending.size(); }

private:
    friend class SocialProfileRequest;

    void finish(const std::shared_ptr<SocialProfileRequest>& request, std::exception_ptr error,
                std::optional<ReceivedSocialProfile> profile = std::nullopt);
    static QCoro::Task<void> sendQuery(std::shared_ptr<SocialProfileRequests> self,
                                       std::shared_ptr<SocialProfileRequest> request, SocialProfileControl query);

    std::shared_ptr<TimerFactory> m_timers;
    NoiseSessionPolicy m_throttle;
    // Insertion order: the order close cancels them in.
    std::vector<std::shared_ptr<SocialProfileRequest>> m_pending;
    std::map<std::uint64_t, SharedResult<void>> m_sends;
    std::uint64_t m_nextSend = 1;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
};

class SocialProfileResponder : public std::enable_shared_from_this<SocialProfileResponder> {
public:
    using SourceFactory = std::function<std::optional<SocialProfileSource>()>;

    static constexpr std::size_t kMaxAnswers = 30;
    static constexpr std::chrono::seconds kAnswerWindow{20};

    explicit SocialProfileResponder(ProtocolClockFunction now);

    // True when the query is taken on and answered in the background. Must
    // be owned by a shared pointer.
    bool accept(const SocialProfileLink& link, const ReceivedSocialProfileControl& control,
                const SourceFactory& sourceFactory);
    QCoro::Task<void> close();

    std::size_t answering() const { return m_answers.size(); }

private:
    static QCoro::Task<void> answer(std::shared_ptr<SocialProfileResponder> self, SocialProfileLink link,
                                    std::string token, std::optional<SocialProfileSource> source,
                                    ProtocolTime acceptedAt);

    ProtocolClockFunction m_now;
    NoiseSessionPolicy m_throttle;
    std::map<std::tuple<std::string, ProfileSurface, std::string>, ProtocolTime> m_seen;
    std::map<std::uint64_t, SharedResult<void>> m_answers;
    std::uint64_t m_nextAnswer = 1;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox
