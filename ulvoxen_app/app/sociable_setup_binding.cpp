/*
 * Adapts the sociable runtime and the public photo runtime to the port the setup screens use. The
 * getters keep no copies: they ask the runtime each time, and those that depend on the mode
 * service or the approval owner answer false while it is absent. Writes wrap the screen's action
 * with gestureOf and report refusals through the returned result. The binding forwards the
 * runtimes' change signals to notifyChanged, which tells the screen to ask again.
 */
#include "ulvoxen_app/app/sociable_setup_binding.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/social/profile/public_profile_photo_runtime.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"

namespace ulvox {

namespace {

// The screen's gesture as the social services' single-use action.
std::shared_ptr<SocialProfileAction> gestureOf(const std::shared_ptr<SetupAction>& action) {
    // Held weakly so that the services keeping this action do not prolong the screen's own. Once
    // the screen drops its SetupAction, lock() gives null and the predicate answers false, just as
    // it does when live() turns false.
    const std::weak_ptr<SetupAction> held = action;
    return std::make_shared<SocialProfileAction>([held] {
        const auto live = held.lock();
        return live && live->live();
    });
}

// Drops the bool but not a failure: an exception from the awaited result passes into the returned
// task. The parameter is taken by value so that the coroutine frame keeps its own handle while
// suspended.
QCoro::Task<void> discarding(SharedResult<bool> result) { static_cast<void>(co_await result); }

}  // namespace

PublicPhotoSetupBinding::PublicPhotoSetupBinding(std::shared_ptr<PublicProfilePhotoRuntime> runtime)
    : m_runtime(std::move(runtime)) {}

bool PublicPhotoSetupBinding::current() const { return m_runtime->current(); }

bool PublicPhotoSetupBinding::adultChoicePermitted() const {
    const auto& owner = m_runtime->approval();
    return owner && owner->adultChoicePermitted();
}

bool PublicPhotoSetupBinding::known() const {
    const auto& owner = m_runtime->approval();
    return owner && owner->known();
}

bool PublicPhotoSetupBinding::approved() const {
    const auto& owner = m_runtime->approval();
    return owner && owner->approved();
}

bool PublicPhotoSetupBinding::lastApprovalFailed() const {
    const auto& owner = m_runtime->approval();
    return owner && owner->lastError() != nullptr;
}

SharedResult<void> PublicPhotoSetupBinding::ready() { return m_runtime->ready(); }

// Without an approval owner the refusal comes as a failed result and not as a throw, so callers
// handle a single error path. Withdrawing needs no live action; approve does.
SharedResult<void> PublicPhotoSetupBinding::withdraw() {
    const auto& owner = m_runtime->approval();
    if (!owner) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    return owner->withdraw();
}

SharedResult<void> PublicPhotoSetupBinding::approve(std::shared_ptr<SetupAction> action) {
    const auto& owner = m_runtime->approval();
    if (!owner || !action) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    return owner->approve(gestureOf(action));
}

// The runtime must not be null, since it is dereferenced here at once. The mode service and the
// approval owner are looked up once for their signals, while the getters look them up on each
// call. Without photos, m_photo stays null and publicPhoto() returns null.
SociableSetupBinding::SociableSetupBinding(std::shared_ptr<SociableRuntime> runtime,
                                           std::shared_ptr<PublicProfilePhotoRuntime> photos)
    : m_runtime(std::move(runtime)) {
    if (photos) m_photo = std::make_unique<PublicPhotoSetupBinding>(photos);
    // Whatever the getters answer moves with one of these.
    m_connections.push_back(QObject::connect(m_runtime.get(), &AppLifecycle::changed, [this] { notifyChanged(); }));
    if (const auto& mode = m_runtime->mode()) {
        m_connections.push_back(QObject::connect(mode.get(), &AppLifecycle::changed, [this] { notifyChanged(); }));
    }
    if (photos) {
        m_connections.push_back(QObject::connect(photos.get(), &AppLifecycle::changed, [this] { notifyChanged(); }));
        if (const auto& owner = photos->approval()) {
            m_connections.push_back(
                QObject::connect(owner.get(), &AppLifecycle::changed, [this] { notifyChanged(); }));
        }
    }
}

// The lambdas capture this and were connected without a context object, so Qt would not drop them
// when the binding dies. The runtimes are shared and can outlive it, and a later signal would then
// call into a destroyed object.
SociableSetupBinding::~SociableSetupBinding() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

const LoginController* SociableSetupBinding::login() const { return m_runtime->login().get(); }

bool SociableSetupBinding::current() const { return m_runtime->current(); }

bool SociableSetupBinding::eligible() const { return m_runtime->eligibleBand().has_value(); }

bool SociableSetupBinding::loaded() const {
    const auto& mode = m_runtime->mode();
    return mode && mode->known();
}

bool SociableSetupBinding::enabled() const {
    const auto& mode = m_runtime->mode();
    return mode && mode->enabled();
}

bool SociableSetupBinding::reading() const {
    const auto& mode = m_runtime->mode();
    return mode && mode->loading();
}

bool SociableSetupBinding::writePending() const {
    const auto& mode = m_runtime->mode();
    return mode && mode->pending() != nullptr;
}

// Needs both a pending write and an error. With an error but no pending write, only
// lastOperationFailed is true; with a pending write and no error, only writePending is.
bool SociableSetupBinding::writeFailed() const {
    const auto& mode = m_runtime->mode();
    return mode && mode->pending() != nullptr && mode->lastError() != nullptr;
}

bool SociableSetupBinding::lastOperationFailed() const {
    const auto& mode = m_runtime->mode();
    return mode && mode->lastError() != nullptr;
}

// The count rises before the outcome is known, here and in retryRead and setEnabled. From 0,
// ready() makes it 1, and a setEnabled refused for a null action still makes it 2.
SharedResult<void> SociableSetupBinding::ready() {
    ++m_attempt;
    return m_runtime->ready();
}

SharedResult<void> SociableSetupBinding::retryRead() {
    ++m_attempt;
    const auto& mode = m_runtime->mode();
    if (!mode) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    return mode->retryRead();
}

SharedResult<void> SociableSetupBinding::setEnabled(bool enabled, std::shared_ptr<SetupAction> action) {
    ++m_attempt;
    const auto& mode = m_runtime->mode();
    if (!mode || !action) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    return SharedResult<void>::fromTask(discarding(mode->setEnabled(enabled, gestureOf(action))));
}

}  // namespace ulvox
