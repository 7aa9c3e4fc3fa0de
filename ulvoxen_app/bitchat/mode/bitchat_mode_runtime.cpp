/*
 * Answers whether the signed-in account may read, be visible or use images in Bitchat, by asking
 * the login, contact access, age gate and transport anew. current() is the base of these answers,
 * and once it fails the runtime is retired for good. onInit() subscribes to the policy inputs; a
 * change raises the policy generation, which shuts the captures taken before it. Eligibility and
 * captures need onInit() first, and a shared_ptr must own the runtime, since captures and closing
 * rely on it.
 */
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/latched_gate.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::bitchat {

namespace {

// The same object has to be registered, not merely one of its type. A null instance is refused
// first, and contains() is asked before read().
template <typename T>
bool registered(const AppServices& services, const std::shared_ptr<T>& instance) {
    return instance && services.contains<T>() && services.read<T>() == instance;
}

}  // namespace

// store is copied, not moved: over(store) reads it in the same argument list, whose order of
// evaluation is not fixed.
BitchatModeRuntime::BitchatModeRuntime(std::shared_ptr<ContactAccessService> access,
                                       std::shared_ptr<LoginController> login, BitchatErrorSink errors,
                                       AppServices& services, std::shared_ptr<FeatureStore> store,
                                       std::shared_ptr<BitchatModeTransport> transport)
    : BitchatModeRuntime(std::move(access), std::move(login), std::move(errors), services, store,
                         std::move(transport), BitchatModeStore::over(store)) {}

BitchatModeRuntime::BitchatModeRuntime(std::shared_ptr<ContactAccessService> access,
                                       std::shared_ptr<LoginController> login, BitchatErrorSink errors,
                                       AppServices& services, std::shared_ptr<FeatureStore> store,
                                       std::shared_ptr<BitchatModeTransport> transport, BitchatModeStore operations)
    : AppComponent(services),
      m_access(std::move(access)),
      m_login(std::move(login)),
      m_errors(std::move(errors)),
      m_store(std::move(store)),
      m_transport(std::move(transport)) {
    // Only these two are tested for null here, because the next lines dereference them; a null
    // access or store makes its own check below false.
    if (!m_login || !m_transport) throw ArgumentError(kForeignGraph);
    m_account = m_login->userId.value().toStdString();
    m_owner = m_transport->meshIdentityId();
    m_ageGate = m_login->ageGate();
    const bool sameLogin = &m_login->services() == &services && registered(services, m_login);
    const bool sameTransport = m_transport->registeredIn(services);
    const bool sameAccess = registered(services, m_access) && m_access->ageGate() == m_ageGate;
    const bool sameDatabase = m_store && services.contains<DatabaseService>() &&
                              &m_store->service() == services.read<DatabaseService>().get();
    if (!sameLogin || !sameTransport || !sameAccess || !sameDatabase) throw ArgumentError(kForeignGraph);
    BitchatModeOwner owner;
    // These callbacks hold a bare this, while mode() shares the service with others who may keep
    // it longer. The destructor therefore calls detachOwner().
    owner.isCurrent = [this] { return current(); };
    owner.eligible = [this] { return eligible(); };
    owner.policyGeneration = [this] { return m_policyGeneration; };
    m_mode = std::make_shared<BitchatModeService>(std::move(owner), m_owner, services, std::move(operations));
}

BitchatModeRuntime::~BitchatModeRuntime() {
    QObject::disconnect(m_modeListener);
    for (const auto& stop : m_observers) stop();
    if (m_mode) m_mode->detachOwner();
}

bool BitchatModeRuntime::current() {
    if (m_retired || isClosed()) return false;
    // The questions below can lead back into this method. A nested call gets no half-made answer:
    // it retires the runtime, and the outer call then sees m_retired and answers false too.
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = !m_login->isClosed() && !m_transport->closed() &&
                 m_login->userId.value().toStdString() == m_account && m_transport->meshIdentityId() == m_owner;
    } catch (...) {
        // A mesh identity not set yet, or a service that cannot answer: this
        // runtime is not the account's any more.
        answer = false;
    }
    m_checking = false;
    if (!answer || m_retired) {
        retire();
        return false;
    }
    return true;
}

void BitchatModeRuntime::retire() {
    if (m_retired) return;
    // Set before the calls below, so that a retire() reached from them returns at once.
    m_retired = true;
    ++m_policyGeneration;
    if (m_mode) m_mode->retire();
    update();
}

void BitchatModeRuntime::policyChanged() {
    ++m_policyGeneration;
    update();
}

// With 17 stored on the day the person turns 18, ageToday() gives 18, and even the check for 16
// fails until the stored age is renewed.
bool BitchatModeRuntime::adultAge(int years) {
    const AgeGateService* gate = m_ageGate.get();
    if (gate == nullptr || !gate->decisionSettled()) return false;
    const auto born = gate->birthDate.value();
    const auto age = gate->age.value();
    // An age that no longer matches the birth date is stale: it decides
    // nothing until the gate has recomputed it.
    return born && age && *age >= years && *age == gate->ageToday(*born);
}

bool BitchatModeRuntime::eligible() {
    try {
        if (!m_initialized || !current()) return false;
        const auto gate = m_login->ageGate();
        if (!gate || gate != m_ageGate || !gate->decisionSettled()) return false;
        if (!m_login->canCommunicate()) return false;
        if (m_access->restricted.value()) return false;
        if (!adultAge(kEligibleAge)) return false;
        // Asked again, since the questions in between may have retired the runtime.
        return current();
    } catch (...) {
        // Eligibility that cannot be decided is not granted.
        return false;
    }
}

bool BitchatModeRuntime::canRead() { return current() && m_mode->enabled(); }

bool BitchatModeRuntime::canBeVisible() {
    try {
        return canRead() && m_login->discoverable.value() && !nickname().empty() && current();
    } catch (...) {
        return false;
    }
}

bool BitchatModeRuntime::canUseImages() {
    try {
        // An age of 16 can be eligible but gets no images; that takes 18. Reading and eligibility
        // are asked on both sides of the age check, so a change made while it runs is seen.
        return canRead() && eligible() && adultAge(kImagesAge) && canRead() && eligible();
    } catch (...) {
        return false;
    }
}

std::string BitchatModeRuntime::nickname() {
    if (!current() || !m_mode->known()) return {};
    if (auto chosen = m_mode->nickname()) return *chosen;
    return sanitizeNickname(m_login->username.value().toStdString(), 80,
                            static_cast<std::int64_t>(kBitchatNicknameBytes));
}

BitchatCapture BitchatModeRuntime::capture(bool visibility) {
    try {
        const auto allowed = [this, visibility] { return visibility ? canBeVisible() : canRead(); };
        if (!m_initialized || !allowed()) return closedBitchatCapture();
        // Taken after allowed(), which may itself retire the runtime and raise the number. A
        // capture made at generation 5 is dead at 6, even if the change was undone.
        const auto policy = m_policyGeneration;
        BitchatCapture mode = m_mode->captureEnabled();
        // Holding the runtime weakly keeps a capture from prolonging its life; once it is gone,
        // the capture answers false.
        const std::weak_ptr<BitchatModeRuntime> weak = weak_from_this();
        return LatchedGate(
            [weak, policy, mode, visibility] {
                const auto self = weak.lock();
                if (!self || self->m_policyGeneration != policy || !mode()) return false;
                const bool holds = visibility ? self->canBeVisible() : self->canRead();
                // The generation is compared a second time because canRead() or canBeVisible() can
                // raise it while answering.
                return holds && self->m_policyGeneration == policy;
            },
            visibility ? "Bitchat visibility capture" : "Bitchat read capture");
    } catch (...) {
        return closedBitchatCapture();
    }
}

BitchatCapture BitchatModeRuntime::captureRead() { return capture(false); }

BitchatCapture BitchatModeRuntime::captureVisibility() { return capture(true); }

BitchatCapture BitchatModeRuntime::captureImages() {
    // Taken before the image check, so that a policy change during that check shuts it and the
    // read() after it notices.
    BitchatCapture read = captureRead();
    try {
        if (!canUseImages() || !read()) return closedBitchatCapture();
    } catch (...) {
        return closedBitchatCapture();
    }
    const std::weak_ptr<BitchatModeRuntime> weak = weak_from_this();
    return LatchedGate(
        [weak, read] {
            const auto self = weak.lock();
            return self && read() && self->canUseImages() && read();
        },
        "Bitchat image capture");
}

void BitchatModeRuntime::onInit() {
    if (m_initialized || m_retired || isClosed()) return;
    m_initialized = true;
    // A change of the mode is passed on without a new generation, as each capture also asks the
    // one taken from the mode.
    m_modeListener = connect(m_mode.get(), &AppLifecycle::changed, this, [this] { update(); });
    const auto react = [this](const auto&) { policyChanged(); };
    m_observers.push_back(observe(QBindable<QString>(&m_login->userId), [this](const QString& id) {
        policyChanged();
        if (id.toStdString() == m_account) return;
        // Another account signed in: this runtime is not its. The close runs
        // from the event loop, because it ends this very subscription.
        retire();
        // The event may run when the last owner is already gone; lock() then gives nothing and
        // startClose(), which needs an owner, is not called.
        const std::weak_ptr<BitchatModeRuntime> weak = weak_from_this();
        QMetaObject::invokeMethod(
            this,
            [weak] {
                if (const auto self = weak.lock()) static_cast<void>(self->startClose());
            },
            Qt::QueuedConnection);
    }));
    m_observers.push_back(observe(m_login->communicationAllowed(), react));
    m_observers.push_back(observe(QBindable<bool>(&m_login->discoverable), react));
    m_observers.push_back(observe(QBindable<QString>(&m_login->username), react));
    m_observers.push_back(observe(QBindable<bool>(&m_access->restricted), react));
    if (const auto gate = m_login->ageGate()) {
        m_observers.push_back(observe(QBindable<AgeGateRevisionToken>(&gate->revision), react));
        m_observers.push_back(observe(QBindable<AgeAccess>(&gate->access), react));
        m_observers.push_back(observe(QBindable<std::optional<QDate>>(&gate->birthDate), react));
        m_observers.push_back(observe(QBindable<std::optional<int>>(&gate->age), react));
    }
}

SharedResult<void> BitchatModeRuntime::startClose() {
    // The first call starts the steps and later ones share its result, so the queued close and a
    // later onClose() wait for one run.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    return *m_closing;
}

QCoro::Task<void> BitchatModeRuntime::onClose() {
    const SharedResult<void> closing = startClose();
    co_await closing;
}

// Static with its own shared_ptr: the runtime stays alive until the steps end, even if the owners
// let go during the await.
QCoro::Task<void> BitchatModeRuntime::closeSteps(std::shared_ptr<BitchatModeRuntime> self) {
    self->retire();
    // Moved out first, so that a stop function cannot touch the list being walked and the
    // destructor finds nothing left to stop.
    const auto observers = std::move(self->m_observers);
    self->m_observers.clear();
    for (const auto& stop : observers) stop();
    if (self->m_initialized) QObject::disconnect(self->m_modeListener);
    auto closingMode = self->m_mode->onClose();
    std::exception_ptr failure;
    try {
        co_await std::move(closingMode);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs even when awaiting the mode's close failed; the kept exception is passed on only
    // afterwards.
    self->closeLifecycle();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox::bitchat
