/*
 * Works out from the login, the age gate and the contact access whether the user has a wave age
 * band, and serves it to the transport through endpoint callbacks that ask again at each call.
 * Observed inputs arrive in policyChanged and switches of the mode in modeChanged; both replace
 * generation tokens, so a holder of an older token can tell that it is outdated. onInit must come
 * before ready or band, since it makes the mode service they need. Closing is one shared run that
 * retires the runtime first and lets go of the profile near its end.
 */
#include "ulvoxen_app/social/profile/sociable_runtime.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/latched_gate.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile/social_record_store.h"
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"

namespace ulvox {

// The runtime owns the mode service and the service holds this object, so a strong pointer back
// would keep them all alive. Once the runtime is gone, the answers are not current, not eligible
// and a null policy token.
class SociableRuntime::ModeOwner final : public SociableModeOwner {
public:
    explicit ModeOwner(std::weak_ptr<SociableRuntime> runtime) : m_runtime(std::move(runtime)) {}
    bool current() override {
        const auto runtime = m_runtime.lock();
        return runtime && runtime->current();
    }
    bool eligible() override {
        const auto runtime = m_runtime.lock();
        return runtime && runtime->eligibleBand().has_value();
    }
    SocialToken policyGeneration() override {
        const auto runtime = m_runtime.lock();
        return runtime ? runtime->m_policyGeneration : nullptr;
    }

private:
    std::weak_ptr<SociableRuntime> m_runtime;
};

SociableRuntime::SociableRuntime(std::shared_ptr<ContactAccessService> access, std::shared_ptr<LoginController> login,
                                 SocialErrorReporter report, std::shared_ptr<SocialProfileRuntime> profile,
                                 AppServices& services, std::shared_ptr<SocialRecordStore> store)
    : AppComponent(services),
      m_access(std::move(access)),
      m_login(std::move(login)),
      m_report(std::move(report)),
      m_profile(std::move(profile)),
      m_store(std::move(store)),
      m_tasks("Sociable runtime closed") {
    // The order of the tests matters: each pointer is checked before it is used. The services are
    // compared by address, while the two stores may be different objects as long as they share one
    // database that is not null.
    const bool together = m_profile && m_login && m_access && m_store && &m_profile->services() == &services &&
                          m_profile->login() == m_login && m_profile->access() == m_access && m_profile->store() &&
                          m_store->database() != nullptr && m_store->database() == m_profile->store()->database();
    if (!together) throw ArgumentError(kSociableForeignGraph);
    m_account = m_login->userId.value().toStdString();
}

// closeSteps empties the list, so no stop runs twice. The observers hold a plain `this` and must
// end with the runtime even when it was never closed.
SociableRuntime::~SociableRuntime() {
    for (const auto& stop : m_observers) stop();
}

const void* SociableRuntime::database() const { return m_store->database(); }

// A failed check latches: m_retired stays set, so the runtime does not come back even if the login
// returns to the old user id. An exception while asking counts as a failed check.
bool SociableRuntime::current() {
    if (m_retired || isClosed()) return false;
    bool holds = false;
    try {
        holds = m_profile->current() && m_login->userId.value().toStdString() == m_account;
    } catch (...) {
        holds = false;
    }
    if (!holds) m_retired = true;
    return holds;
}

std::optional<WaveAgeBand> SociableRuntime::eligibleBand() {
    try {
        if (!current()) return std::nullopt;
        const auto gate = m_login->ageGate();
        // Until the gate has settled its decision, its birth date and age are not read at all.
        if (!gate || !gate->decisionSettled()) return std::nullopt;
        const auto born = gate->birthDate.value();
        const auto age = gate->age.value();
        // A stored age that a birthday made stale gives nothing until the
        // gate refreshes it.
        if (!born || !age || gate->ageToday(*born) != *age) return std::nullopt;
        if (!m_login->canCommunicate() || gate->access.value() != AgeAccess::allowed) return std::nullopt;
        // With the limits 16 and 18, an age of 15 gives no band, 16 and 17 give teenagers, and 18
        // gives adults. A stored 17 on the eighteenth birthday has already been turned away above,
        // so it does not pass as teenagers.
        if (m_access->restricted.value() || *age < kTeenagerAge) return std::nullopt;
        return *age >= kAdultAge ? WaveAgeBand::adults : WaveAgeBand::teenagers;
    } catch (...) {
        // A band that cannot be worked out is none.
        return std::nullopt;
    }
}

// m_mode is null until onInit has run, which reads as no band. The eligibility is worked out anew
// at each call, so nothing here can go stale.
std::optional<WaveAgeBand> SociableRuntime::band() {
    if (!current() || !m_mode || !m_mode->enabled()) return std::nullopt;
    return eligibleBand();
}

void SociableRuntime::report(const std::exception_ptr& error, const char* what) const {
    if (!m_report || !error) return;
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr. The cancellation is
        // caught ahead of the general handlers so that it stays out of the reports.
        std::rethrow_exception(error);
    } catch (const FeatureAdmissionCancelled&) {
        // A withdrawal, not a failure.
    } catch (const std::exception& failure) {
        m_report(std::string(what) + ": " + failure.what());
    } catch (...) {
        m_report(std::string(what) + ": unknown failure");
    }
}

SharedResult<void> SociableRuntime::ready() {
    if (!current() || !m_mode) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (m_ready) return *m_ready;
    auto running = SharedResult<void>::fromTask(readySteps(shared_from_this()));
    // A run that fails before fromTask returns finds m_ready still empty and cannot clear it
    // itself, so it is not stored here. A run that succeeded stays and answers later calls.
    if (!(running.isFinished() && running.isFailed())) m_ready = running;
    return running;
}

// The shared pointer parameter lives in the coroutine frame and keeps the runtime alive across the
// waits. The mode is loaded only after the profile is ready.
QCoro::Task<void> SociableRuntime::readySteps(std::shared_ptr<SociableRuntime> self) {
    std::exception_ptr failure;
    try {
        const SharedResult<void> profile = self->m_profile->ready();
        co_await profile;
        const SharedResult<void> mode = self->m_mode->ready();
        co_await mode;
        // The account may have changed during either wait, so a finished load alone is not enough.
        if (!self->current()) throw FeatureAdmissionCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed run is forgotten, so that the next call tries again.
        if (self->m_ready && self->m_ready->isFinished() == false) self->m_ready.reset();
        std::rethrow_exception(failure);
    }
}

bool SociableRuntime::canSendWave(const std::string& peer) {
    if (!current()) return false;
    try {
        return m_profile->transport()->canRequestWave(peer);
    } catch (...) {
        return false;
    }
}

SharedResult<bool> SociableRuntime::sendWave(std::string peer, std::shared_ptr<SocialProfileAction> action) {
    // The claim comes last, so a runtime that is no longer current leaves the action unclaimed. A
    // refusal is a completed false, not an error.
    if (!current() || !action || !action->claim()) return SharedResult<bool>::completed(false);
    const std::weak_ptr<SociableRuntime> weak = weak_from_this();
    // Passed on to the transport so that it can ask whether the wave is still wanted; it turns
    // false once the runtime or the action stops being current. The weak pointer keeps a waiting
    // request from holding the runtime.
    std::function<bool()> gesture = [weak, action] {
        const auto self = weak.lock();
        return self && self->current() && action->current();
    };
    const auto transport = m_profile->transport();
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its frame, while captures would die with the lambda object when sendWave
    // returns.
    auto wave = [](std::shared_ptr<SocialProfileTransport> transport, std::string peer,
                   std::function<bool()> gesture) -> QCoro::Task<bool> {
        auto requesting = transport->requestWave(std::move(peer), std::move(gesture));
        co_return co_await std::move(requesting);
    };
    return SharedResult<bool>::fromTask(wave(transport, std::move(peer), std::move(gesture)));
}

// One owner per slot: a taken slot or a retired runtime throws StateError with `refusal`. The
// returned function frees the slot only while it still holds the same token, so calling it twice,
// or after another owner has attached, changes nothing.
std::function<void()> SociableRuntime::attach(Attachment& slot, CloseHook close, const char* refusal) {
    if (!current() || slot.token) throw StateError(refusal);
    const SocialToken token = newSocialToken();
    slot.token = token;
    slot.close = std::move(close);
    const std::weak_ptr<SociableRuntime> weak = weak_from_this();
    // The slot is remembered as a member pointer and resolved after the weak pointer is locked, so
    // the detach function keeps no reference into a runtime that may be gone.
    Attachment SociableRuntime::*member = &slot == &m_publicPhotos ? &SociableRuntime::m_publicPhotos
                                                                   : &SociableRuntime::m_moments;
    return [weak, token, member] {
        const auto self = weak.lock();
        if (!self) return;
        Attachment& held = (*self).*member;
        if (held.token != token) return;
        held.token.reset();
        held.close = nullptr;
    };
}

std::function<void()> SociableRuntime::attachPublicPhotoOwner(CloseHook close) {
    return attach(m_publicPhotos, std::move(close), kPublicPhotoOwnerTaken);
}

std::function<void()> SociableRuntime::attachMomentOwner(CloseHook close) {
    return attach(m_moments, std::move(close), kMomentOwnerTaken);
}

std::function<bool()> SociableRuntime::captureMomentAudiencePolicy() {
    // The token is copied now, so any later policy or mode change makes the condition fail, even
    // if the same band applies afterwards.
    const SocialToken generation = m_modeGeneration;
    const std::weak_ptr<SociableRuntime> weak = weak_from_this();
    return LatchedGate(
        [weak, generation] {
            const auto self = weak.lock();
            return self && self->current() && self->m_modeGeneration == generation && self->band().has_value();
        },
        "Sociable moment audience");
}

void SociableRuntime::onInit() {
    if (m_initialized || !current()) return;
    m_initialized = true;
    const std::weak_ptr<SociableRuntime> weak = weak_from_this();
    const auto transport = m_profile->transport();
    m_mode = std::make_shared<SociableModeService>(std::make_shared<ModeOwner>(weak), transport->meshIdentityId(),
                                                   services(), m_store);

    auto endpoint = std::make_shared<SociableEndpoint>();
    endpoint->photos = m_profile->photos();
    // The endpoint gets a plain pointer, so m_timers keeps the factory alive for it.
    m_timers = transport->timers();
    endpoint->startTimer = m_timers.get();
    endpoint->band = [weak]() -> std::optional<WaveAgeBand> {
        const auto self = weak.lock();
        return self ? self->band() : std::nullopt;
    };
    endpoint->policyToken = [weak]() -> std::shared_ptr<const void> {
        const auto self = weak.lock();
        return self ? self->m_modeGeneration : nullptr;
    };
    const std::weak_ptr<SocialProfileService> local = m_profile->local();
    endpoint->photoFor = [local](WaveAgeBand band, std::function<bool()> current) -> std::optional<ProfilePhotoSource> {
        const auto service = local.lock();
        if (!service) return std::nullopt;
        return service->wavePhotoPublication(band, std::move(current));
    };
    m_endpoint = endpoint;

    // The profile gets a way to read the band and to close this runtime; both hold it weakly, so
    // the attachment does not extend its life.
    m_detachSource = m_profile->attachSociableSource(
        [weak]() -> std::optional<WaveAgeBand> {
            const auto self = weak.lock();
            return self ? self->band() : std::nullopt;
        },
        [weak]() -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            auto closing = self->onClose();
            co_await std::move(closing);
        });
    try {
        m_detachTransport = transport->attachSociable(m_endpoint);
    } catch (...) {
        // Undoes the earlier attachment before the error goes on. The exchange leaves the member
        // empty, so closeSteps will not detach the source a second time.
        std::exchange(m_detachSource, nullptr)();
        m_mode->retire();
        throw;
    }

    m_modeListener = connect(m_mode.get(), &AppLifecycle::changed, this, [this] { modeChanged(); });
    // The new value is ignored, because eligibleBand reads all its inputs again when asked.
    const auto react = [this](const auto&) { policyChanged(); };
    m_observers.push_back(observe(QBindable<QString>(&m_login->userId), [this](const QString& id) {
        policyChanged();
        if (id.toStdString() == m_account) return;
        m_retired = true;
        // The close runs from the event loop: it ends this very observation.
        const std::weak_ptr<SociableRuntime> held = weak_from_this();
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
                            self->report(std::current_exception(), "Sociable close failed");
                        }
                    },
                    "Sociable close");
            },
            Qt::QueuedConnection);
    }));
    m_observers.push_back(observe(m_login->communicationAllowed(), react));
    m_observers.push_back(observe(QBindable<bool>(&m_access->restricted), react));
    if (const auto gate = m_login->ageGate()) {
        m_observers.push_back(observe(QBindable<AgeGateRevisionToken>(&gate->revision), react));
        m_observers.push_back(observe(QBindable<AgeAccess>(&gate->access), react));
        m_observers.push_back(observe(QBindable<std::optional<int>>(&gate->age), react));
    }
}

// Renews both tokens, while a switch of the mode alone renews only the mode generation. A change
// being stored, which is handed the policy token, is thus not disturbed by the mode's own signals.
void SociableRuntime::policyChanged() {
    m_policyGeneration = newSocialToken();
    modeChanged();
}

void SociableRuntime::modeChanged() {
    // Renewed before the refresh, so that a policyToken call made during it already gets the new
    // token.
    m_modeGeneration = newSocialToken();
    try {
        m_profile->transport()->refreshSociableRequests();
    } catch (...) {
        report(std::current_exception(), "Sociable requests refresh failed");
    }
    if (current()) update();
}

QCoro::Task<void> SociableRuntime::onClose() {
    // Later callers wait for the same run and get the same result or error.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> SociableRuntime::closeSteps(std::shared_ptr<SociableRuntime> self) {
    // Retiring first makes current() false and the band empty before anything is awaited, so no
    // new wave or attachment can start while the rest closes.
    self->m_retired = true;
    self->m_policyGeneration = newSocialToken();
    self->m_modeGeneration = newSocialToken();
    // Moved to a local list so that the member is empty before the stops run.
    const auto observers = std::move(self->m_observers);
    self->m_observers.clear();
    for (const auto& stop : observers) stop();
    QObject::disconnect(self->m_modeListener);
    if (self->m_mode) self->m_mode->retire();
    if (self->m_endpoint) self->m_endpoint->closed = true;
    try {
        self->m_profile->transport()->refreshSociableRequests();
    } catch (...) {
        self->report(std::current_exception(), "Sociable requests refresh failed");
    }
    std::exception_ptr first;
    for (Attachment* slot : {&self->m_moments, &self->m_publicPhotos}) {
        // A copy, because the owner may call its detach function while closing, which clears
        // slot->close. A failing owner does not keep the next one from closing; the first error is
        // kept and thrown at the end.
        const auto close = slot->close;
        if (!close) continue;
        try {
            auto closing = close();
            co_await std::move(closing);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    // The mode is closed only after the transport has let go of the endpoint.
    if (const auto detach = std::exchange(self->m_detachTransport, nullptr)) {
        try {
            auto detaching = detach();
            co_await std::move(detaching);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (self->m_mode) {
        auto closing = self->m_mode->onClose();
        co_await std::move(closing);
    }
    if (const auto detach = std::exchange(self->m_detachSource, nullptr)) detach();
    self->closeLifecycle();
    if (first) std::rethrow_exception(first);
}

}  // namespace ulvox
