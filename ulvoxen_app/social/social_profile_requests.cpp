/*
 * Carries both sides of a profile pull: asking a peer for its profile and answering a peer that
 * asks. A request is admitted, listed as pending, given a timer and then sent; reply, timeout,
 * failed send, cancel and close meet in finish, which settles the result. The answering side
 * screens a query, fetches the source at once and sends on a later turn, after checking again that
 * the answer may still go out. Both sides keep unfinished work in a map so that close can wait for
 * it, and both must be owned by a shared pointer.
 */
#include "ulvoxen_app/social/social_profile_requests.h"

#include <algorithm>
#include <utility>

#include <QLoggingCategory>
#include <QObject>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr const char* kTimedOut = "Profile request timed out";

// An empty or throwing check counts as no longer holding, so a broken callback stops an exchange
// and does not let it go on.
bool profileCheckHolds(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

// The surface is part of the key, so a peer's pulls on one surface do not use up its allowance on
// another.
std::string throttleKey(const SocialProfileLink& link) {
    return std::string(profileSurfaceName(link.surface)) + ":" + link.deviceId;
}

// Waits for the results one after another and logs failures, so one failed exchange neither cuts
// the wait short nor makes close fail.
QCoro::Task<void> awaitIgnoringFailures(std::vector<SharedResult<void>> results) {
    for (const auto& result : results) {
        try {
            co_await result;
        } catch (...) {
            qCDebug(lcAsync) << "profile exchange ended with:" << describeException(std::current_exception()).c_str();
        }
    }
}

}  // namespace

// --- one request ---------------------------------------------------------------

bool SocialProfileRequest::current() {
    // A failed check latches m_done: the request stays not current even if the check would hold
    // again later. This does not settle the result; the entry stays pending until finish is called
    // for it.
    const auto owner = m_owner.lock();
    if (m_done || !owner || owner->m_closed) return false;
    if (!profileCheckHolds(m_link.current) || !profileCheckHolds(m_stillWanted)) m_done = true;
    return !m_done;
}

void SocialProfileRequest::cancel() {
    if (const auto owner = m_owner.lock()) {
        for (const auto& pending : owner->m_pending) {
            if (pending.get() == this) {
                owner->finish(pending, std::make_exception_ptr(SocialProfileRequestCancelled()));
                return;
            }
        }
    }
}

// The result handle is copied into the coroutine's frame before the wait, so the wait does not
// depend on the request object staying alive.
QCoro::Task<std::optional<ReceivedSocialProfile>> SocialProfileRequest::result() const {
    const Result result = m_result;
    co_return co_await result;
}

// --- requests --------------------------------------------------------------------

SocialProfileRequests::SocialProfileRequests(ProtocolClockFunction now, std::shared_ptr<TimerFactory> timers)
    : m_timers(timers ? std::move(timers) : std::make_shared<SystemTimerFactory>()), m_throttle(std::move(now)) {}

SocialProfileRequests::~SocialProfileRequests() = default;

std::shared_ptr<SocialProfileRequest> SocialProfileRequests::request(const SocialProfileLink& link,
                                                                     std::function<bool()> stillWanted) {
    if (m_closed || link.surface == ProfileSurface::publicAnnouncement || !profileCheckHolds(link.current) ||
        !profileCheckHolds(stillWanted)) {
        throw SocialProfileRequestCancelled();
    }
    // The pending limit is tested first, so a call refused because the list is full does not claim
    // the throttle.
    if (m_pending.size() >= kMaxPending || !m_throttle.claim(throttleKey(link))) {
        throw SocialProfileRequestThrottled();
    }
    const std::string token = SocialProfileControl::newToken();
    auto query = SocialProfileControl::query(token, link.surface);
    // Replies are looked up by token, so two pending requests with the same one could not be told
    // apart.
    if (std::any_of(m_pending.begin(), m_pending.end(),
                    [&](const auto& pending) { return pending->m_token == token; })) {
        throw StateError("Duplicate local profile token");
    }
    auto request = std::make_shared<SocialProfileRequest>();
    request->m_owner = weak_from_this();
    request->m_token = token;
    request->m_link = link;
    request->m_stillWanted = std::move(stillWanted);
    // Listed before the timer and the send are started, because finish ignores a request that is
    // not pending. A failure in either would otherwise leave the caller waiting on a result that
    // is never settled.
    m_pending.push_back(request);
    try {
        auto timer = m_timers->createSingleShot(kTimeout);
        std::weak_ptr<SocialProfileRequests> weak = weak_from_this();
        std::weak_ptr<SocialProfileRequest> weakRequest = request;
        // The request owns the timer and the timer owns this callback, so a strong pointer to the
        // request here would keep both alive in a cycle.
        QObject::connect(timer.get(), &Timer::fired, timer.get(), [weak, weakRequest] {
            const auto owner = weak.lock();
            const auto timedOut = weakRequest.lock();
            if (owner && timedOut) owner->finish(timedOut, std::make_exception_ptr(TimeoutError(kTimedOut)));
        });
        timer->start();
        // Starting the timer may already have finished the request. Storing the timer then would
        // leave it running, as finish has passed the point where it stops it.
        if (std::find(m_pending.begin(), m_pending.end(), request) == m_pending.end()) {
            timer->stop();
        } else {
            request->m_timer = std::move(timer);
        }
    } catch (...) {
        // A timer failure is reported through the result; the caller still gets a request object.
        finish(request, std::current_exception());
    }
    // Nothing is sent for a request that has already been settled or after close has begun.
    if (!m_closed && std::find(m_pending.begin(), m_pending.end(), request) != m_pending.end()) {
        const std::uint64_t id = m_nextSend++;
        auto sending = sendQuery(shared_from_this(), request, std::move(query));
        auto done = SharedResult<void>::fromTask(std::move(sending));
        // The send runs at once up to its first wait, so it may be over by now; only an unfinished
        // one needs tracking for close.
        if (!done.isFinished()) m_sends.emplace(id, done);
        std::weak_ptr<SocialProfileRequests> weak = weak_from_this();
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine's frame. Captures would be gone once the lambda object is destroyed, while
        // the coroutine is still waiting.
        auto forget = [](std::weak_ptr<SocialProfileRequests> owner, std::uint64_t sent,
                         SharedResult<void> result) -> QCoro::Task<void> {
            try {
                co_await result;
            } catch (...) {
            }
            if (const auto requests = owner.lock()) requests->m_sends.erase(sent);
        };
        if (!done.isFinished()) (void)SharedResult<void>::fromTask(forget(weak, id, done));
    }
    return request;
}

// Holds the requests object and the request for as long as the send runs. A successful send
// settles nothing: the request then waits for its reply or its timer. A failure goes to finish,
// which ignores it if another outcome came first.
QCoro::Task<void> SocialProfileRequests::sendQuery(std::shared_ptr<SocialProfileRequests> self,
                                                   std::shared_ptr<SocialProfileRequest> request,
                                                   SocialProfileControl query) {
    try {
        if (!request->current()) throw SocialProfileRequestCancelled();
        std::weak_ptr<SocialProfileRequest> weak = request;
        std::function<bool()> wanted = [weak] {
            const auto running = weak.lock();
            return running && running->current();
        };
        auto sending = request->m_link.send(std::move(query), std::move(wanted));
        co_await std::move(sending);
    } catch (...) {
        self->finish(request, std::current_exception());
    }
}

void SocialProfileRequests::finish(const std::shared_ptr<SocialProfileRequest>& request, std::exception_ptr error,
                                   std::optional<ReceivedSocialProfile> profile) {
    // The first outcome wins: if a reply has settled the request, a later timeout or send failure
    // finds no entry and returns here.
    const auto at = std::find(m_pending.begin(), m_pending.end(), request);
    if (at == m_pending.end()) return;
    m_pending.erase(at);
    // The entry is gone, the request marked done and the timer stopped before the result is
    // settled, so code resumed by the result does not find it still pending.
    request->m_done = true;
    if (request->m_timer) request->m_timer->stop();
    request->m_timer.reset();
    if (error) {
        request->m_result.fail(error);
    } else {
        request->m_result.complete(std::move(profile));
    }
}

bool SocialProfileRequests::receive(const SocialProfileLink& link, const ReceivedSocialProfileControl& control) {
    if (m_closed || control.method != SocialProfileMethod::reply) return false;
    const auto at = std::find_if(m_pending.begin(), m_pending.end(),
                                 [&](const auto& pending) { return pending->m_token == control.token; });
    if (at == m_pending.end()) return false;
    const auto request = *at;
    const SocialProfileLink& asked = request->m_link;
    // The token alone is not enough: device, surface and audience must match what was asked. A
    // mismatch leaves the request pending, so a stray reply cannot end it and the right one can
    // still arrive.
    if (asked.deviceId != link.deviceId || asked.surface != link.surface || control.surface != link.surface ||
        !(asked.audience == link.audience)) {
        return false;
    }
    // A reply on a link that is no longer current is dropped without touching the request.
    if (!profileCheckHolds(link.current)) return false;
    if (request->current()) {
        finish(request, nullptr, control.profile);
        return true;
    }
    // The reply matches, but the asking link or the caller's interest has lapsed. The request is
    // cancelled now and does not hold its pending slot until the timer fires.
    finish(request, std::make_exception_ptr(SocialProfileRequestCancelled()));
    return false;
}

QCoro::Task<void> SocialProfileRequests::close() {
    auto self = shared_from_this();
    if (!m_closing) {
        m_closed = true;
        // Iterates over a copy because finish erases from m_pending.
        const auto pending = m_pending;
        for (const auto& request : pending) finish(request, std::make_exception_ptr(SocialProfileRequestCancelled()));
        std::vector<SharedResult<void>> sends;
        // Copied after the pending requests are finished. Their stillWanted checks now answer
        // false, so sends that consult them can stop early, and close waits for those still
        // listed.
        for (const auto& [id, send] : m_sends) sends.push_back(send);
        m_closing = SharedResult<void>::fromTask(awaitIgnoringFailures(std::move(sends)));
    }
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

// --- responder -------------------------------------------------------------------

SocialProfileResponder::SocialProfileResponder(ProtocolClockFunction now) : m_now(now), m_throttle(now) {}

// True means that an answer was started, not that one was sent; the answer can still be dropped
// later without the caller learning of it.
bool SocialProfileResponder::accept(const SocialProfileLink& link, const ReceivedSocialProfileControl& control,
                                    const SourceFactory& sourceFactory) {
    if (m_closed || control.method != SocialProfileMethod::query || control.surface != link.surface ||
        link.surface == ProfileSurface::publicAnnouncement) {
        return false;
    }
    if (!profileCheckHolds(link.current)) return false;
    const ProtocolTime now = m_now();
    // An entry lapses at its deadline, not after it: one due at 100 s is kept at 99 s and removed
    // at 100 s, after which the same token may be answered again.
    std::erase_if(m_seen, [now](const auto& entry) { return !(now < entry.second); });
    auto key = std::make_tuple(link.deviceId, link.surface, control.token);
    // A repeat is refused before the throttle is claimed, so resending a query costs the peer none
    // of its allowance.
    if (m_seen.contains(key)) return false;
    if (m_answers.size() >= kMaxAnswers || !m_throttle.claim(throttleKey(link))) return false;
    // Recorded only after the limits have passed, so a query refused for load can be repeated with
    // the same token.
    m_seen.emplace(std::move(key), now + kAnswerWindow);
    std::optional<SocialProfileSource> source;
    // A lookup that throws counts as no source. The query still takes up its token and throttle
    // claim, but the answer ends without sending.
    try {
        if (sourceFactory) source = sourceFactory();
    } catch (...) {
        source.reset();
    }
    const std::uint64_t id = m_nextAnswer++;
    auto answering = answer(shared_from_this(), link, control.token, std::move(source), now);
    auto done = SharedResult<void>::fromTask(std::move(answering));
    if (!done.isFinished()) {
        m_answers.emplace(id, done);
        std::weak_ptr<SocialProfileResponder> weak = weak_from_this();
        auto forget = [](std::weak_ptr<SocialProfileResponder> owner, std::uint64_t answered,
                         SharedResult<void> result) -> QCoro::Task<void> {
            co_await result;
            if (const auto responder = owner.lock()) responder->m_answers.erase(answered);
        };
        (void)SharedResult<void>::fromTask(forget(weak, id, done));
    }
    return true;
}

// Link, token and source are taken by value because the coroutine goes on after accept has
// returned and its arguments may be gone.
QCoro::Task<void> SocialProfileResponder::answer(std::shared_ptr<SocialProfileResponder> self, SocialProfileLink link,
                                                 std::string token, std::optional<SocialProfileSource> source,
                                                 ProtocolTime acceptedAt) {
    // Answered in the background, on a later turn.
    co_await yieldToEventLoop();
    // Copies of the check share this flag, so once one of them has answered no, the copy handed to
    // the link's send answers no as well.
    auto abandoned = std::make_shared<bool>(false);
    std::weak_ptr<SocialProfileResponder> weak = self;
    const std::function<bool()> answerCurrent = [weak, abandoned, link, source, acceptedAt] {
        if (*abandoned) return false;
        const auto responder = weak.lock();
        bool valid = false;
        try {
            // The window runs from acceptance, so time spent waiting for a turn or inside the send
            // counts against it.
            valid = responder && !responder->m_closed && responder->m_now() < acceptedAt + kAnswerWindow &&
                    profileCheckHolds(link.current) && source && source->allowed();
        } catch (...) {
            valid = false;
        }
        if (!valid) *abandoned = true;
        return valid;
    };
    try {
        if (!answerCurrent()) co_return;
        if (source->projection().surface != link.surface) throw StateError("Profile source surface mismatch");
        // The clock may be a wall clock that is set back. A negative elapsed time would lengthen
        // the remaining life, so no answer is sent then.
        const auto elapsed = self->m_now() - acceptedAt;
        if (elapsed < std::chrono::microseconds(0)) co_return;
        std::optional<std::chrono::microseconds> remaining;
        if (source->remaining()) {
            // The source's remaining life is counted from acceptance: with 10 s left and 3 s
            // elapsed the reply carries 7 s, and at 10 s elapsed nothing is sent. A source without
            // a limit yields a reply without one.
            remaining = *source->remaining() - elapsed;
            if (*remaining <= std::chrono::microseconds(0)) co_return;
        }
        auto reply = SocialProfileControl::reply(token, source->projection(), remaining);
        if (!answerCurrent()) co_return;
        auto sending = link.send(std::move(reply), answerCurrent);
        co_await std::move(sending);
    } catch (...) {
        // A peer is never told why it got no answer; its request times out.
        qCDebug(lcAsync) << "profile answer dropped:" << describeException(std::current_exception()).c_str();
    }
}

QCoro::Task<void> SocialProfileResponder::close() {
    auto self = shared_from_this();
    if (!m_closing) {
        // Setting the mark makes the check in each running answer fail, so answers that have not
        // reached their send end without one; close then waits for the rest.
        m_closed = true;
        m_seen.clear();
        std::vector<SharedResult<void>> answers;
        for (const auto& [id, answer] : m_answers) answers.push_back(answer);
        m_closing = SharedResult<void>::fromTask(awaitIgnoringFailures(std::move(answers)));
    }
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

}  // namespace ulvox
