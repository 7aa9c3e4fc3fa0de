/*
 * Puts one PublicProfilePhotoOwner between the social and the sociable runtime and answers only
 * while both are current. onInit makes the owner and needs this object to be held by a shared_ptr
 * already; before it, ready fails and publication and sourceFor return nothing. The checks handed
 * out with a publication or photo hold weak references and ask again at call time, so they turn
 * false once closing begins. Login and sociable changes go to policyChanged, which replaces
 * m_scope and asks for a withdrawal; the owner's own changes go to changed, which only passes them
 * on.
 */
#include "ulvoxen_app/social/profile/public_profile_photo_runtime.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile_photo_network.h"

namespace ulvox {

PublicProfilePhotoRuntime::PublicProfilePhotoRuntime(SocialErrorReporter report,
                                                     std::shared_ptr<SocialProfileRuntime> social,
                                                     AppServices& services, std::shared_ptr<SociableRuntime> sociable)
    : AppComponent(services),
      m_report(std::move(report)),
      m_social(std::move(social)),
      m_sociable(std::move(sociable)),
      m_tasks("Public profile photos closed") {
    // Identity is compared by address, and the null tests come first so that nothing is called
    // through a null pointer. The age gate must exist here because onInit passes it on to the
    // owner.
    const bool together = m_social && m_sociable && m_sociable->profile() == m_social &&
                          &m_social->services() == &services && &m_sociable->services() == &services &&
                          m_social->login() && m_social->login()->ageGate();
    if (!together) throw ArgumentError(kForeignGraph);
}

PublicProfilePhotoRuntime::~PublicProfilePhotoRuntime() {
    // After closeSteps the list is empty; without a close, the reactions still capture a raw this
    // and have to be stopped here.
    for (const auto& stop : m_observers) stop();
}

bool PublicProfilePhotoRuntime::current() {
    return !m_closingStarted && !isClosed() && m_social->current() && m_sociable->current();
}

SharedResult<void> PublicProfilePhotoRuntime::ready() {
    if (!m_approval || !current()) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (m_readyRun) return *m_readyRun;
    auto run = SharedResult<void>::fromTask(readySteps(shared_from_this()));
    // A run that finished at once has already cleared m_readyRun in readySteps; storing it now
    // would hand the same old result, even a failure, to later calls.
    if (!run.isFinished()) m_readyRun = run;
    return run;
}

QCoro::Task<void> PublicProfilePhotoRuntime::readySteps(std::shared_ptr<PublicProfilePhotoRuntime> self) {
    std::exception_ptr failure;
    try {
        const SharedResult<void> reading = self->m_approval->ready();
        co_await reading;
    } catch (...) {
        failure = std::current_exception();
    }
    // Done or failed, the run is forgotten: a failure is tried again by
    // the next call, a success answers at once from the owner.
    self->m_readyRun.reset();
    if (failure) std::rethrow_exception(failure);
}

bool PublicProfilePhotoRuntime::viewerPermitted() {
    try {
        if (!current()) return false;
        const auto& login = m_social->login();
        if (!login->canCommunicate() || !login->discoverable.value()) return false;
        if (m_social->access()->restricted.value()) return false;
        const auto gate = login->ageGate();
        if (!gate || !gate->decisionSettled()) return false;
        const auto age = gate->age.value();
        const auto born = gate->birthDate.value();
        // Both figures must reach 18: an age of 18 beside a birth date that gives 17 today is
        // refused, and so is 17 beside a date that gives 18, or either value missing.
        return age && *age >= PublicProfilePhotoOwner::kAdultAge && born &&
               gate->ageToday(*born) >= PublicProfilePhotoOwner::kAdultAge;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<const void> PublicProfilePhotoRuntime::scope() { return current() ? m_scope : nullptr; }

std::optional<SocialProfileSource> PublicProfilePhotoRuntime::publication(std::function<bool()> stillWanted) {
    if (!current() || !m_approval) return std::nullopt;
    const std::weak_ptr<PublicProfilePhotoRuntime> weak = weak_from_this();
    return m_approval->publication([weak, stillWanted] {
        const auto self = weak.lock();
        return self && self->current() && stillWanted && stillWanted();
    });
}

std::optional<ProfilePhotoSource> PublicProfilePhotoRuntime::sourceFor(const ProfilePhotoLink& link) {
    if (!m_approval || !viewerPermitted()) return std::nullopt;
    bool owned = false;
    try {
        owned = m_social->transport()->ownsPublicProfilePhotoLink(link);
    } catch (...) {
        owned = false;
    }
    if (!owned) return std::nullopt;
    const std::weak_ptr<PublicProfilePhotoRuntime> weak = weak_from_this();
    // Copied because link is only a reference for the length of this call, while the check below
    // may be asked later. That check asks viewerPermitted again, so a restriction set in the
    // meantime ends it.
    auto linkCurrent = link.current;
    return m_approval->photoPublication([weak, linkCurrent] {
        const auto self = weak.lock();
        return self && self->current() && self->viewerPermitted() && linkCurrent && linkCurrent();
    });
}

void PublicProfilePhotoRuntime::onInit() {
    if (m_approval || !current()) return;
    const std::weak_ptr<PublicProfilePhotoRuntime> weak = weak_from_this();
    // The owner gets a weak reference since this object holds the owner; a strong one would form a
    // cycle and neither would be freed.
    m_approval = std::make_shared<PublicProfilePhotoOwner>(
        [weak] {
            const auto self = weak.lock();
            return self && self->current();
        },
        m_social->login()->ageGate(), m_report, m_social->local(), m_social->access(), services(),
        m_sociable->mode());
    m_approval->onInit();
    try {
        m_detachSocial = m_social->attachPublicPhotos(shared_from_this());
    } catch (...) {
        m_tasks.start([approval = m_approval]() -> QCoro::Task<void> { co_await approval->onClose(); },
                      "Public photo owner close");
        throw;
    }
    try {
        m_detachSociable = m_sociable->attachPublicPhotoOwner([weak]() -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            auto closing = self->onClose();
            co_await std::move(closing);
        });
    } catch (...) {
        // Undoes the first attachment; the exchange leaves m_detachSocial empty, so closeSteps
        // will not detach a second time.
        std::exchange(m_detachSocial, nullptr)();
        m_tasks.start([approval = m_approval]() -> QCoro::Task<void> { co_await approval->onClose(); },
                      "Public photo owner close");
        throw;
    }
    // Connected after both attachments, so the throwing paths above leave no listener behind. The
    // owner's signal must not lead to policyChanged, or its own updates would ask for a
    // withdrawal.
    m_listeners.push_back(connect(m_approval.get(), &AppLifecycle::changed, this, [this] { changed(); }));
    m_listeners.push_back(connect(m_sociable.get(), &AppLifecycle::changed, this, [this] { policyChanged(); }));
    const auto react = [this](const auto&) { policyChanged(); };
    const auto& login = m_social->login();
    m_observers.push_back(observe(QBindable<bool>(&login->discoverable), react));
    m_observers.push_back(observe(login->communicationAllowed(), react));
}

void PublicProfilePhotoRuntime::changed() {
    if (!current()) return;
    // Replaced before refresh and update, so that whoever calls scope in response already gets the
    // new token.
    m_scope = newSocialToken();
    m_social->refresh();
    update();
}

void PublicProfilePhotoRuntime::policyChanged() {
    if (!current()) return;
    m_scope = newSocialToken();
    // Before the owner has finished ready and read its intent, only the token changes.
    if (!m_approval->known()) return;
    const SharedResult<void> withdrawal = m_approval->withdraw();
    const std::weak_ptr<PublicProfilePhotoRuntime> weak = weak_from_this();
    // Only waits for the outcome of the withdrawal asked for above, so that a failure is reported;
    // the weak reference keeps the wait from holding the runtime alive.
    m_tasks.start(
        [weak, withdrawal]() -> QCoro::Task<void> {
            try {
                co_await withdrawal;
            } catch (const FeatureAdmissionCancelled&) {
                // Overtaken by a newer change.
            } catch (const std::exception& error) {
                const auto self = weak.lock();
                if (self && self->m_report) self->m_report(std::string("Public photo withdrawal failed: ") + error.what());
            }
        },
        "Public photo withdrawal");
}

QCoro::Task<void> PublicProfilePhotoRuntime::onClose() {
    // Kept for good, unlike m_readyRun: overlapping and later calls share one closing and its
    // result, a failure included.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> PublicProfilePhotoRuntime::closeSteps(std::shared_ptr<PublicProfilePhotoRuntime> self) {
    self->m_closingStarted = true;
    for (const auto& listener : self->m_listeners) QObject::disconnect(listener);
    self->m_listeners.clear();
    const auto observers = std::move(self->m_observers);
    self->m_observers.clear();
    for (const auto& stop : observers) stop();
    std::exception_ptr failure;
    if (self->m_approval) {
        try {
            auto closing = self->m_approval->onClose();
            co_await std::move(closing);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Drained even when the owner failed to close; the first failure is the one that is thrown.
    if (const auto photos = self->m_social->photos()) {
        try {
            auto draining = photos->drainRetiredPurpose();
            co_await std::move(draining);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    // Thrown before the detaches: after a failure the runtime stays attached and closeLifecycle is
    // not reached, though current already answers no.
    if (failure) std::rethrow_exception(failure);
    if (const auto detach = std::exchange(self->m_detachSociable, nullptr)) detach();
    if (const auto detach = std::exchange(self->m_detachSocial, nullptr)) detach();
    self->closeLifecycle();
}

}  // namespace ulvox
