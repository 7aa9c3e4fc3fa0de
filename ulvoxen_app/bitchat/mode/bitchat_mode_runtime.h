// BitchatModeRuntime: the Bitchat mode of the signed-in account as the rest
// of Bitchat sees it. It owns the account's BitchatModeService, adds the
// eligibility rules (age, the account's communication policy, the contact
// restriction) and hands out captures: checks that a Bitchat component takes
// when it starts and asks before each use, and that answer false for good
// once the choice, the account or any policy input behind them has changed.
// Every change of a policy input moves the policy generation on, even when
// the new values would allow the same, so no holder of a capture has to be
// told.
//
// The runtime reaches the transport service only through BitchatModeTransport:
// the mesh identity's id is the owner of the mode record and is compared
// again on every currency check.
//
// All calls run on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_service.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {
class AgeGateService;
class AppServices;
class ContactAccessService;
class FeatureStore;
class LoginController;
}  // namespace ulvox

namespace ulvox::bitchat {

// What the mode runtime asks of the transport service.
class BitchatModeTransport {
public:
    virtual ~BitchatModeTransport() = default;
    // The service's closed flag.
    virtual bool closed() const = 0;
    // The id of its mesh identity; fails while the identity is not set.
    virtual std::string meshIdentityId() const = 0;
    // Whether it is the transport service registered in `services`.
    virtual bool registeredIn(const AppServices& services) const = 0;
};

// Logs a tolerated failure.
using BitchatErrorSink = std::function<void(const std::string& text)>;

class BitchatModeRuntime : public AppComponent, public std::enable_shared_from_this<BitchatModeRuntime> {
    Q_OBJECT
public:
    static constexpr const char* kForeignGraph = "Bitchat requires the original account graph";
    static constexpr int kEligibleAge = 16;
    static constexpr int kImagesAge = 18;

    // ArgumentError kForeignGraph unless the login controller, the contact
    // access, the transport and the store's database are the ones registered
    // in `services` and the login and the contact access share one age gate;
    // ArgumentError BitchatModeService::kInvalidOwner for a mesh identity id
    // that is not 64 lower-case hexadecimal digits.
    BitchatModeRuntime(std::shared_ptr<ContactAccessService> access, std::shared_ptr<LoginController> login,
                       BitchatErrorSink errors, AppServices& services, std::shared_ptr<FeatureStore> store,
                       std::shared_ptr<BitchatModeTransport> transport);
    // As above over the given store operations (which must work on `store`).
    BitchatModeRuntime(std::shared_ptr<ContactAccessService> access, std::shared_ptr<LoginController> login,
                       BitchatErrorSink errors, AppServices& services, std::shared_ptr<FeatureStore> store,
                       std::shared_ptr<BitchatModeTransport> transport, BitchatModeStore operations);
    ~BitchatModeRuntime() override;

    // Latches false: retired, closed, the login controller or the transport
    // closed, another account or mesh identity (or a failure asking).
    bool current();
    bool eligible();
    bool canRead();
    bool canBeVisible();
    bool canUseImages();
    // Empty unless current and known: the chosen nickname, else the login's
    // user name cut to 25 UTF-8 bytes.
    std::string nickname();
    SharedResult<void> ready() { return m_mode->ready(); }
    const std::shared_ptr<BitchatModeService>& mode() const { return m_mode; }

    BitchatCapture captureRead();
    BitchatCapture captureVisibility();
    BitchatCapture captureImages();

    const std::string& account() const { return m_account; }
    const std::string& owner() const { return m_owner; }
    std::uint64_t policyGeneration() const { return m_policyGeneration; }
    bool initialized() const { return m_initialized; }
    bool retired() const { return m_retired; }

    void onInit() override;
    QCoro::Task<void> onClose() override;

private:
    void retire();
    void policyChanged();
    bool adultAge(int years);
    BitchatCapture capture(bool visibility);
    SharedResult<void> startClose();
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatModeRuntime> self);

    std::shared_ptr<ContactAccessService> m_access;
    std::shared_ptr<LoginController> m_login;
    BitchatErrorSink m_errors;
    std::shared_ptr<FeatureStore> m_store;
    std::shared_ptr<BitchatModeTransport> m_transport;
    std::shared_ptr<AgeGateService> m_ageGate;
    std::string m_account;
    std::string m_owner;
    std::shared_ptr<BitchatModeService> m_mode;
    std::uint64_t m_policyGeneration = 1;
    std::vector<std::function<void()>> m_observers;
    QMetaObject::Connection m_modeListener;
    bool m_initialized = false;
    bool m_retired = false;
    bool m_checking = false;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox::bitchat
