/*
 * Binds one account's social profile to the transport that announces it. onInit builds the local
 * service, the photo network and the endpoint, and gives them closures that ask back into this
 * object through weak pointers, so they do not keep it alive. Much of the code turns on current(),
 * whose first refusal is final. Record changes, age gate changes and the expiry timer meet in
 * changed(), which re-arms the timer and then starts an announcement. closeSteps takes the parts
 * down in a fixed order and throws the first failure only at the end.
 */
#include "ulvoxen_app/social/profile/social_profile_runtime.h"

#include <chrono>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/latched_gate.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"

namespace ulvox {

PublicPhotoPublisher::~PublicPhotoPublisher() = default;

// The owner port of the local service: the runtime's own answers, asked
// while the runtime lives.
class SocialProfileRuntime::Owner final : public SocialProfileOwner {
public:
    explicit Owner(std::weak_ptr<SocialProfileRuntime> runtime) : m_runtime(std::move(runtime)) {}

    bool current() override {
        const auto runtime = m_runtime.lock();
        return runtime && runtime->current();
    }
    SocialToken generation() override {
        const auto runtime = m_runtime.lock();
        return runtime ? runtime->m_generation : nullptr;
    }
    bool shareAge() override {
        const auto runtime = m_runtime.lock();
        return runtime && runtime->m_login->shareAge.value();
    }
    std::optional<std::int64_t> profileAge() override {
        const auto runtime = m_runtime.lock();
        return runtime ? runtime->profileAge() : std::nullopt;
    }
    std::optional<WaveAgeBand> ageBand() override {
        const auto runtime = m_runtime.lock();
        return runtime ? runtime->sociableBand() : std::nullopt;
    }
    // The other questions have a refusing answer for a runtime that is gone; a time has none, so
    // this one throws. A load or save of the service that meets the exception ends as failed.
    ProtocolTime now() override {
        const auto runtime = m_runtime.lock();
        if (!runtime) throw StateError("Social profile runtime is gone");
        return runtime->m_transport->now();
    }

private:
    // Weak, because the runtime holds the local service and the service holds this owner; a shared
    // pointer here would close a cycle that keeps all three alive.
    std::weak_ptr<SocialProfileRuntime> m_runtime;
};

SocialProfileRuntime::SocialProfileRuntime(std::shared_ptr<ContactAccessService> access,
                                           std::shared_ptr<LoginController> login, SocialErrorReporter report,
                                           std::shared_ptr<ProfilePhotoPreparer> photos, AppServices& services,
                                           std::shared_ptr<SocialRecordStore> store,
                                           std::shared_ptr<SocialProfileTransport> transport)
    : AppComponent(services),
      m_access(std::move(access)),
      m_login(std::move(login)),
      m_report(std::move(report)),
      m_preparer(std::move(photos)),
      m_store(std::move(store)),
      m_transport(std::move(transport)),
      m_tasks("Social profile runtime closed") {
    if (!m_access || !m_login || !m_store || !m_transport) {
        throw ArgumentError("Social profile runtime needs its collaborators");
    }
    m_account = m_login->userId.value().toStdString();
}

SocialProfileRuntime::~SocialProfileRuntime() {
    for (const auto& stop : m_observers) stop();
}

// Latches: the first time the account differs, the transport is closed or the question throws,
// m_retired is set. If the id goes from A to B and back to A with one call in between, the answer
// stays false after the return.
bool SocialProfileRuntime::current() {
    if (m_retired || isClosed()) return false;
    bool holds = false;
    try {
        holds = m_login->userId.value().toStdString() == m_account && !m_transport->closed();
    } catch (...) {
        holds = false;
    }
    if (!holds) m_retired = true;
    return holds;
}

std::optional<std::int64_t> SocialProfileRuntime::profileAge() const {
    const auto gate = m_login->ageGate();
    if (!gate || gate->access.value() != AgeAccess::allowed) return std::nullopt;
    const auto age = gate->age.value();
    if (!age) return std::nullopt;
    return *age;
}

bool SocialProfileRuntime::hidden() const { return !m_login->discoverable.value(); }

bool SocialProfileRuntime::restricted() const { return m_access->restricted.value(); }

// The local service compares this band with the one a wave photo was offered under, so clearing
// the hook also ends photos already offered.
std::optional<WaveAgeBand> SocialProfileRuntime::sociableBand() {
    if (!m_sociableBand) return std::nullopt;
    return m_sociableBand();
}

void SocialProfileRuntime::report(const std::exception_ptr& error, const char* what) const {
    if (!m_report || !error) return;
    try {
        std::rethrow_exception(error);
    } catch (const FeatureAdmissionCancelled&) {
        // A withdrawal, not a failure.
    } catch (const std::exception& failure) {
        m_report(std::string(what) + ": " + failure.what());
    } catch (...) {
        m_report(std::string(what) + ": unknown failure");
    }
}

// The outcome is kept whatever it is: after a failed load, later calls get the same failure until
// a retryRead succeeds. A refusal for not being current is not stored.
SharedResult<void> SocialProfileRuntime::ready() {
    if (!current()) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (!m_ready) m_ready = SharedResult<void>::fromTask(readySteps(shared_from_this()));
    return *m_ready;
}

// Static with self by value, like the other Steps coroutines here: the coroutine frame holds the
// shared pointer, so the runtime outlives each suspension.
QCoro::Task<void> SocialProfileRuntime::readySteps(std::shared_ptr<SocialProfileRuntime> self) {
    const SharedResult<void> login = self->m_login->ready();
    co_await login;
    if (!self->current() || !self->m_local) throw FeatureAdmissionCancelled();
    const SharedResult<void> local = self->m_local->ready();
    co_await local;
    if (!self->current()) throw FeatureAdmissionCancelled();
}

SharedResult<void> SocialProfileRuntime::retryRead() {
    if (!current() || !m_local) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    return SharedResult<void>::fromTask(retrySteps(shared_from_this()));
}

// m_ready is replaced only after the reading succeeds; a failure leaves through co_await and the
// earlier outcome stays. The login is not awaited again.
QCoro::Task<void> SocialProfileRuntime::retrySteps(std::shared_ptr<SocialProfileRuntime> self) {
    const SharedResult<void> reading = self->m_local->retryRead();
    co_await reading;
    self->m_ready = SharedResult<void>::completed();
}

void SocialProfileRuntime::refresh() {
    if (current()) changed();
}

SharedResult<std::shared_ptr<const AttachmentSource>> SocialProfileRuntime::choosePhoto(
    std::function<bool()> stillWanted, Pick pick) {
    using Result = SharedResult<std::shared_ptr<const AttachmentSource>>;
    bool admitted = false;
    try {
        // The order matters: m_local is tested before it is used and stillWanted before it is
        // called. An empty pick is refused here because pickSteps calls it without a test.
        admitted = current() && m_local && m_local->known() && pick && stillWanted && stillWanted();
    } catch (...) {
        admitted = false;
    }
    if (!admitted) return Result::failed(FeatureAdmissionCancelled());
    const auto id = m_nextPick++;
    auto result = Result::fromTask(pickSteps(shared_from_this(), std::move(stillWanted), std::move(pick),
                                             m_local->epoch()));
    // Only a pick still running is recorded, so that closeSteps can wait for it. The entry is made
    // before the watching task starts, so that the task's erase cannot come first and leave it
    // behind.
    if (!result.isFinished()) {
        m_picks.emplace(id, result);
        const std::weak_ptr<SocialProfileRuntime> weak = weak_from_this();
        m_tasks.start(
            [weak, id, result]() -> QCoro::Task<void> {
                try {
                    co_await result;
                } catch (...) {
                    // The pick's failure is its caller's.
                }
                if (const auto self = weak.lock()) self->m_picks.erase(id);
            },
            "Social profile photo pick");
    }
    return result;
}

QCoro::Task<std::shared_ptr<const AttachmentSource>> SocialProfileRuntime::pickSteps(
    std::shared_ptr<SocialProfileRuntime> self, std::function<bool()> stillWanted, Pick pick, SocialToken epoch) {
    // pick lives in this coroutine's frame as a parameter, so if it wraps a coroutine lambda, its
    // captures last until the await is over.
    auto picking = pick();
    std::shared_ptr<const AttachmentSource> picked = co_await std::move(picking);
    bool still = false;
    try {
        // The epoch was taken when the pick began. The service renews it on a save and on
        // retirement, so a picture chosen against an older record is dropped even though the
        // picking succeeded.
        still = self->current() && self->m_local->epoch() == epoch && stillWanted();
    } catch (...) {
        still = false;
    }
    if (!still) throw FeatureAdmissionCancelled();
    co_return picked;
}

// The place counts as free when the weak pointer has expired, so a publisher destroyed without
// detaching does not block the next one. The runtime does not keep it alive; the caller must.
std::function<void()> SocialProfileRuntime::attachPublicPhotos(std::shared_ptr<PublicPhotoPublisher> publisher) {
    if (!current() || !publisher || m_public.lock() || !publisher->madeFor(*this)) {
        throw StateError(kPublicPhotoOwnerUnavailable);
    }
    m_public = publisher;
    const std::weak_ptr<SocialProfileRuntime> weak = weak_from_this();
    const std::weak_ptr<PublicPhotoPublisher> attached = publisher;
    return [weak, attached] {
        const auto self = weak.lock();
        const auto held = attached.lock();
        if (self && held && self->m_public.lock() == held) self->m_public.reset();
    };
}

// The token marks the place as taken, not the hooks: std::function objects cannot be compared, and
// band may be empty, in which case sociableBand() answers none.
std::function<void()> SocialProfileRuntime::attachSociableSource(BandHook band, CloseHook close) {
    if (!current() || m_sociableToken) throw StateError(kSociableSourceOwnerUnavailable);
    const SocialToken token = newSocialToken();
    m_sociableToken = token;
    m_sociableBand = std::move(band);
    m_sociableClose = std::move(close);
    const std::weak_ptr<SocialProfileRuntime> weak = weak_from_this();
    return [weak, token] {
        const auto self = weak.lock();
        if (!self || self->m_sociableToken != token) return;
        self->m_sociableToken.reset();
        self->m_sociableBand = nullptr;
        self->m_sociableClose = nullptr;
    };
}

// Runs once and only for a current runtime. When it is refused, m_local stays null, which is why
// the other methods test it.
void SocialProfileRuntime::onInit() {
    if (m_initialized || !current()) return;
    m_initialized = true;
    const std::weak_ptr<SocialProfileRuntime> weak = weak_from_this();
    // The record's owner is the transport's mesh identity, not the login id in m_account. It must
    // be 64 lowercase hex digits, or the service's constructor throws and nothing after it is
    // built.
    const std::string owner = m_transport->meshIdentityId();
    m_local = std::make_shared<SocialProfileService>(std::make_shared<Owner>(weak), owner, m_preparer, services(),
                                                     m_store);

    ProfilePhotoNetwork::Hooks photoHooks;
    photoHooks.now = [weak] {
        const auto self = weak.lock();
        if (!self) throw StateError("Social profile runtime is gone");
        return self->m_transport->now();
    };
    photoHooks.publicSource = [weak](const ProfilePhotoLink& link) -> std::optional<ProfilePhotoSource> {
        const auto self = weak.lock();
        const auto publisher = self ? self->m_public.lock() : nullptr;
        if (!publisher) return std::nullopt;
        return publisher->sourceFor(link);
    };
    photoHooks.contactSource = [weak](const ProfilePhotoLink& link) -> std::optional<ProfilePhotoSource> {
        const auto self = weak.lock();
        return self ? self->contactPhoto(link) : std::nullopt;
    };
    photoHooks.timers = m_transport->timers();
    // Copied, not moved: now and timers are taken from photoHooks again for the endpoint below.
    m_photos = std::make_shared<ProfilePhotoNetwork>(photoHooks);
    const std::weak_ptr<ProfilePhotoNetwork> network = m_photos;
    // Set after construction because the closure needs the network itself. It holds the network
    // weakly; a shared pointer inside the network's own member would keep it alive for good.
    m_photos->waveSource = [weak, network](const ProfilePhotoLink& link) -> std::optional<ProfilePhotoSource> {
        const auto self = weak.lock();
        const auto photos = network.lock();
        if (!self || !photos) return std::nullopt;
        return self->m_transport->wavePhotoFor(link, *photos);
    };

    SocialProfileEndpoint::Hooks hooks;
    hooks.enabled = [weak] {
        const auto self = weak.lock();
        return self && self->current() && self->m_local->canPublish();
    };
    hooks.source = [weak](ProfileAudience audience, ProfileSurface surface) -> std::optional<SocialProfileSource> {
        const auto self = weak.lock();
        return self ? self->profileSource(audience, surface) : std::nullopt;
    };
    hooks.photos = m_photos;
    hooks.publicPhotoScope = [weak]() -> std::shared_ptr<const void> {
        const auto self = weak.lock();
        const auto publisher = self ? self->m_public.lock() : nullptr;
        return publisher ? publisher->scope() : nullptr;
    };
    hooks.viewerPermitted = [weak] {
        const auto self = weak.lock();
        const auto publisher = self ? self->m_public.lock() : nullptr;
        return publisher && publisher->viewerPermitted();
    };
    hooks.now = photoHooks.now;
    hooks.timers = photoHooks.timers;
    m_endpoint = SocialProfileEndpoint::create(std::move(hooks));
    m_detachTransport = m_transport->attachSocialProfile(m_endpoint);

    m_localListener = connect(m_local.get(), &AppLifecycle::changed, this, [this] { changed(); });
    // Refusal comes at once and closing later: m_retired is set inside the notification, so
    // current() is false before the queued close begins.
    m_observers.push_back(observe(QBindable<QString>(&m_login->userId), [this](const QString& id) {
        if (id.toStdString() == m_account) return;
        m_retired = true;
        // The close runs from the event loop: it ends this very observation.
        const std::weak_ptr<SocialProfileRuntime> held = weak_from_this();
        QMetaObject::invokeMethod(
            this,
            [held] {
                const auto self = held.lock();
                if (!self) return;
                self->m_tasks.start(
                    [self]() -> QCoro::Task<void> {
                        try {
                            auto closing = self->onClose();
                            co_await std::move(closing);
                        } catch (...) {
                            self->report(std::current_exception(), "Social profile close failed");
                        }
                    },
                    "Social profile close");
            },
            Qt::QueuedConnection);
    }));
    if (const auto gate = m_login->ageGate()) {
        // The generation is renewed before the refresh. Sources made under the old token then
        // answer false, and the announcement that follows asks for new ones.
        const auto ageChanged = [this](const auto&) {
            m_generation = newSocialToken();
            refresh();
        };
        m_observers.push_back(observe(QBindable<std::optional<int>>(&gate->age), ageChanged));
        m_observers.push_back(observe(QBindable<AgeAccess>(&gate->access), ageChanged));
    }
}

std::optional<SocialProfileSource> SocialProfileRuntime::profileSource(ProfileAudience audience, ProfileSurface surface) {
    if (!m_local) return std::nullopt;
    const SocialToken generation = m_generation;
    const std::weak_ptr<SocialProfileRuntime> weak = weak_from_this();
    std::function<bool()> still = [weak, generation] {
        const auto self = weak.lock();
        return self && self->current() && self->m_generation == generation;
    };
    if (surface == ProfileSurface::encryptedPublicProfile) {
        // An attached publisher has the last word on this surface: its none is returned, not
        // replaced by the local record. Without one, the local service answers with
        // adultPublicPhotoApproved false.
        if (const auto publisher = m_public.lock()) return publisher->publication(still);
    }
    return m_local->publication(audience, still, hidden(), restricted(), surface, false, profileAge());
}

std::optional<ProfilePhotoSource> SocialProfileRuntime::contactPhoto(const ProfilePhotoLink& link) {
    if (!m_local || !current()) return std::nullopt;
    bool verified = false;
    try {
        verified = m_transport->chosenVerifiedContact(link.deviceId);
    } catch (...) {
        verified = false;
    }
    const auto audience = verified ? ProfileAudience::chosenVerifiedContact : ProfileAudience::consentedContact;
    const std::weak_ptr<SocialProfileRuntime> weak = weak_from_this();
    auto linkCurrent = link.current;
    std::function<bool()> still = [weak, linkCurrent] {
        const auto self = weak.lock();
        return self && self->current() && linkCurrent && linkCurrent();
    };
    return m_local->photoPublication(audience, still, hidden(), restricted());
}

void SocialProfileRuntime::changed() {
    if (!current()) return;
    scheduleExpiry();
    update();
    const std::weak_ptr<SocialProfileRuntime> weak = weak_from_this();
    m_tasks.start(
        [weak]() -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self || !self->current()) co_return;
            const auto transport = self->m_transport;
            try {
                auto refreshing = transport->refreshSocialProfile();
                co_await std::move(refreshing);
            } catch (...) {
                if (const auto still = weak.lock()) still->report(std::current_exception(), "Profile announcement failed");
            }
        },
        "Social profile announcement");
}

void SocialProfileRuntime::scheduleExpiry() {
    const ProtocolTime now = m_transport->now();
    std::chrono::microseconds remaining{0};
    if (m_local && m_local->canPublish()) {
        const auto record = m_local->record();
        if (record && record->deadline()) remaining = record->deadline()->remaining(now);
    }
    std::optional<ProtocolTime> end;
    if (remaining > std::chrono::microseconds::zero()) end = now + remaining;
    // The end is compared as a point in time. With now at 100 s and 50 s left it is 150 s; asked
    // at 120 s with 30 s left it is 150 s again, and the running timer is kept.
    if (end == m_expiryEnd) return;
    if (m_expiryTimer) m_expiryTimer->stop();
    m_expiryTimer.reset();
    m_expiryEnd = end;
    // Should a callback of the stopped timer still arrive, the new token makes it return without
    // effect. It is renewed even when no timer follows.
    const SocialToken token = newSocialToken();
    m_expiryGeneration = token;
    if (!end) return;
    const auto timers = m_transport->timers();
    // Rounded up, so that the availability has ended when the timer fires.
    const auto interval = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    // For example, 1500 microseconds become 2 ms; rounded down, the timer would fire with half a
    // millisecond left.
    auto timer = timers->createSingleShot(interval);
    connect(timer.get(), &Timer::fired, this, [this, token] {
        if (!current() || m_expiryGeneration != token) return;
        m_expiryTimer.reset();
        // Cleared before changed(), so that scheduleExpiry compares with no end. If time is still
        // left, a fresh timer is made instead of the old end being taken for a running one.
        m_expiryEnd.reset();
        changed();
    });
    timer->start();
    // If starting led to a newer schedule or to retirement, this timer is dropped with the local
    // variable and replaces nothing.
    if (!current() || m_expiryGeneration != token) return;
    m_expiryTimer = std::move(timer);
}

QCoro::Task<void> SocialProfileRuntime::onClose() {
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> SocialProfileRuntime::closeSteps(std::shared_ptr<SocialProfileRuntime> self) {
    // Comes before the other steps: from here current() is false, so no new pick, attachment or
    // announcement is admitted while the rest is awaited.
    self->m_retired = true;
    const auto observers = std::move(self->m_observers);
    self->m_observers.clear();
    for (const auto& stop : observers) stop();
    self->m_expiryGeneration = newSocialToken();
    if (self->m_expiryTimer) self->m_expiryTimer->stop();
    self->m_expiryTimer.reset();
    self->m_expiryEnd.reset();
    QObject::disconnect(self->m_localListener);
    if (self->m_local) self->m_local->retire();
    std::exception_ptr first;
    // Errors are collected, not thrown, so that one part failing to close does not leave the later
    // ones open.
    const auto step = [&first](std::exception_ptr error) {
        if (error && !first) first = error;
    };
    if (self->m_sociableClose) {
        // Copied, because the source's detach may clear m_sociableClose while the close is being
        // awaited, and that would destroy the function being run.
        const auto close = self->m_sociableClose;
        try {
            auto closing = close();
            co_await std::move(closing);
        } catch (...) {
            step(std::current_exception());
        }
    }
    if (const auto publisher = self->m_public.lock()) {
        try {
            auto closing = publisher->closePublisher();
            co_await std::move(closing);
        } catch (...) {
            step(std::current_exception());
        }
    }
    if (const auto detach = std::exchange(self->m_detachTransport, nullptr)) {
        try {
            auto detaching = detach();
            co_await std::move(detaching);
        } catch (...) {
            step(std::current_exception());
        }
    }
    if (self->m_endpoint) {
        try {
            auto closing = self->m_endpoint->close();
            co_await std::move(closing);
        } catch (...) {
            step(std::current_exception());
        }
    }
    // Starts over from begin() after each wait, as the watching tasks erase entries meanwhile and
    // an iterator could go stale. The loop ends because choosePhoto admits no more picks.
    while (!self->m_picks.empty()) {
        const auto id = self->m_picks.begin()->first;
        const auto pick = self->m_picks.begin()->second;
        try {
            co_await pick;
        } catch (...) {
            // A pick's failure is its caller's.
        }
        self->m_picks.erase(id);
    }
    if (self->m_local) {
        try {
            auto closing = self->m_local->onClose();
            co_await std::move(closing);
        } catch (...) {
            step(std::current_exception());
        }
    }
    self->closeLifecycle();
    if (first) std::rethrow_exception(first);
}

}  // namespace ulvox
