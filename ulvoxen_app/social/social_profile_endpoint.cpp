/*
 * Joins the two sides of the profile pull and the photo network behind one gate, which is open
 * while the endpoint is not closed and its enabled hook says yes. A received control either
 * settles a pending request or has the responder answer from the source hook, asked for the
 * caller's audience and the link's surface. Closing shuts the gate first, then waits for running
 * preparations before it closes requests, responder and photos in turn. The endpoint must be owned
 * by a shared pointer, because its callbacks and coroutines take pointers to it.
 */
#include "ulvoxen_app/social/social_profile_endpoint.h"

#include <utility>
#include <vector>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// An empty or throwing check counts as no, so a failing hook withholds the profile instead of
// passing its exception to the caller.
bool endpointCheck(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

}  // namespace

std::shared_ptr<SocialProfileEndpoint> SocialProfileEndpoint::create(Hooks hooks) {
    return std::make_shared<SocialProfileEndpoint>(std::move(hooks));
}

SocialProfileEndpoint::SocialProfileEndpoint(Hooks hooks)
    : m_enabled(std::move(hooks.enabled)),
      m_source(std::move(hooks.source)),
      m_photos(std::move(hooks.photos)),
      m_publicPhotoScope(std::move(hooks.publicPhotoScope)),
      m_viewerPermitted(std::move(hooks.viewerPermitted)) {
    // Requests and responder get the same clock, so a clock injected by a test governs both.
    const ProtocolClockFunction now = hooks.now ? hooks.now : ProtocolClockFunction(&ProtocolClock::systemWallClock);
    m_requests = std::make_shared<SocialProfileRequests>(now, std::move(hooks.timers));
    m_responder = std::make_shared<SocialProfileResponder>(now);
}

bool SocialProfileEndpoint::active() const { return !m_closed && endpointCheck(m_enabled); }

std::optional<SocialProfileAnnouncement> SocialProfileEndpoint::announcement() const {
    if (!active() || !m_source) return std::nullopt;
    try {
        const auto source = m_source(ProfileAudience::stranger, ProfileSurface::publicAnnouncement);
        if (!source || !source->allowed()) return std::nullopt;
        return SocialProfileAnnouncement::fromProjection(source->projection(), source->remaining());
    } catch (...) {
        return std::nullopt;
    }
}

std::shared_ptr<const void> SocialProfileEndpoint::publicPhotoScope() const {
    if (!m_publicPhotoScope) return nullptr;
    try {
        return m_publicPhotoScope();
    } catch (...) {
        return nullptr;
    }
}

bool SocialProfileEndpoint::publicPhotosEnabled() const {
    return active() && publicPhotoScope() != nullptr && endpointCheck(m_viewerPermitted);
}

void SocialProfileEndpoint::receive(const SocialProfileLink& link, const ReceivedSocialProfileControl& control,
                                    ProfileAudience audience) {
    if (!active()) return;
    if (control.method == SocialProfileMethod::reply) {
        (void)m_requests->receive(link, control);
        return;
    }
    // The lookup holds the endpoint weakly and repeats the gate, since the responder runs other
    // callbacks before it asks for the source. A closed or destroyed endpoint then yields no
    // source, and without one no answer is sent.
    std::weak_ptr<const SocialProfileEndpoint> weak = weak_from_this();
    const ProfileSurface surface = link.surface;
    const auto lookup = [weak, audience, surface]() -> std::optional<SocialProfileSource> {
        const auto endpoint = weak.lock();
        if (!endpoint || endpoint->m_closed || !endpointCheck(endpoint->m_enabled) || !endpoint->m_source) {
            return std::nullopt;
        }
        return endpoint->m_source(audience, surface);
    };
    (void)m_responder->accept(link, control, lookup);
}

QCoro::Task<std::optional<SocialProfileLink>> SocialProfileEndpoint::runPreparation(Preparation work) {
    // As this is a coroutine, the error is stored in the returned task and reaches the caller when
    // the task is awaited.
    if (!active()) throw StateError("Profile endpoint retired");
    auto self = shared_from_this();
    const std::uint64_t id = m_nextPreparation++;
    const SharedResult<void> done;
    m_preparations.emplace(id, done);
    std::exception_ptr failure;
    std::optional<SocialProfileLink> link;
    try {
        auto running = work();
        link = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // The entry is removed and its result completed on failure too, otherwise close would wait
    // forever. The failure itself goes to the caller alone, so close sees only that the work has
    // ended.
    m_preparations.erase(id);
    done.complete();
    if (failure) std::rethrow_exception(failure);
    co_return link;
}

QCoro::Task<void> SocialProfileEndpoint::closeAll(std::shared_ptr<SocialProfileEndpoint> self,
                                                  std::vector<SharedResult<void>> preparations) {
    std::exception_ptr first;
    const auto note = [&first] {
        if (!first) first = std::current_exception();
    };
    // A failure in one step is noted and the later steps still run; the first one is rethrown at
    // the end. A preparation must not await close itself, as each would then wait for the other.
    for (const auto& preparation : preparations) {
        try {
            co_await preparation;
        } catch (...) {
            note();
        }
    }
    try {
        auto requests = self->m_requests->close();
        co_await std::move(requests);
    } catch (...) {
        note();
    }
    try {
        auto responder = self->m_responder->close();
        co_await std::move(responder);
    } catch (...) {
        note();
    }
    if (self->m_photos) {
        try {
            auto photos = self->m_photos->close();
            co_await std::move(photos);
        } catch (...) {
            note();
        }
    }
    if (first) std::rethrow_exception(first);
}

QCoro::Task<void> SocialProfileEndpoint::close() {
    auto self = shared_from_this();
    if (!m_closing) {
        // The mark comes before the snapshot: from here runPreparation refuses new work, so the
        // copied list covers every preparation close has to wait for.
        m_closed = true;
        std::vector<SharedResult<void>> preparations;
        for (const auto& [id, preparation] : m_preparations) preparations.push_back(preparation);
        m_closing = SharedResult<void>::fromTask(closeAll(self, std::move(preparations)));
    }
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

}  // namespace ulvox
