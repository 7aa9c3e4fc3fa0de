// SociableRuntime: the sociable feature of one account. It works out the
// user's wave age band from the age gate, hands the transport the sociable
// endpoint (the band, the mode's generation and the wave photo), sends
// waves, owns the sociable choice, and closes the public photo and moment
// owners that attach to it when it closes itself.
//
// It serves the account the login controller held when it was made; a
// change of the device id, or a social profile runtime that stopped being
// current, retires it for good.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_protocol/wave_wire.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/profile/sociable_mode_service.h"

namespace ulvox {

class ContactAccessService;
class LoginController;
class SociableEndpoint;
class SocialRecordStore;
class TimerFactory;

inline constexpr const char* kSociableForeignGraph = "Sociable owner requires the original account graph";
inline constexpr const char* kPublicPhotoOwnerTaken = "Public photo owner unavailable";
inline constexpr const char* kMomentOwnerTaken = "Moment owner unavailable";

class SociableRuntime : public AppComponent, public std::enable_shared_from_this<SociableRuntime> {
    Q_OBJECT
public:
    static constexpr int kTeenagerAge = 16;
    static constexpr int kAdultAge = 18;

    using CloseHook = std::function<QCoro::Task<void>()>;

    // ArgumentError kSociableForeignGraph unless the registry, the login
    // controller and the contact access are the social profile runtime's and
    // the store works on its database.
    SociableRuntime(std::shared_ptr<ContactAccessService> access, std::shared_ptr<LoginController> login,
                    SocialErrorReporter report, std::shared_ptr<SocialProfileRuntime> profile, AppServices& services,
                    std::shared_ptr<SocialRecordStore> store);
    ~SociableRuntime() override;

    bool current();
    // The eligible band, whether or not the mode is on.
    std::optional<WaveAgeBand> eligibleBand();
    // The eligible band while current and the mode is enabled.
    std::optional<WaveAgeBand> band();
    SharedResult<void> ready();
    bool canSendWave(const std::string& peer);
    SharedResult<bool> sendWave(std::string peer, std::shared_ptr<SocialProfileAction> action);
    std::function<void()> attachPublicPhotoOwner(CloseHook close);
    std::function<void()> attachMomentOwner(CloseHook close);
    // Holds while current, the mode generation is the captured one and a
    // band exists.
    std::function<bool()> captureMomentAudiencePolicy();

    void onInit() override;
    QCoro::Task<void> onClose() override;

    const std::shared_ptr<SociableModeService>& mode() const { return m_mode; }
    const std::shared_ptr<SociableEndpoint>& endpoint() const { return m_endpoint; }
    const std::shared_ptr<SocialProfileRuntime>& profile() const { return m_profile; }
    const std::shared_ptr<LoginController>& login() const { return m_login; }
    const std::shared_ptr<ContactAccessService>& access() const { return m_access; }
    const std::shared_ptr<SocialRecordStore>& store() const { return m_store; }
    // The database the records live in.
    const void* database() const;
    const SocialToken& policyGeneration() const { return m_policyGeneration; }
    const SocialToken& modeGeneration() const { return m_modeGeneration; }

private:
    class ModeOwner;
    struct Attachment {
        SocialToken token;
        CloseHook close;
    };

    std::function<void()> attach(Attachment& slot, CloseHook close, const char* refusal);
    void policyChanged();
    void modeChanged();
    void report(const std::exception_ptr& error, const char* what) const;
    static QCoro::Task<void> readySteps(std::shared_ptr<SociableRuntime> self);
    static QCoro::Task<void> closeSteps(std::shared_ptr<SociableRuntime> self);

    std::shared_ptr<ContactAccessService> m_access;
    std::shared_ptr<LoginController> m_login;
    SocialErrorReporter m_report;
    std::shared_ptr<SocialProfileRuntime> m_profile;
    std::shared_ptr<SocialRecordStore> m_store;
    std::string m_account;
    std::shared_ptr<SociableModeService> m_mode;
    std::shared_ptr<SociableEndpoint> m_endpoint;
    std::shared_ptr<TimerFactory> m_timers;
    std::vector<std::function<void()>> m_observers;
    QMetaObject::Connection m_modeListener;
    std::function<QCoro::Task<void>()> m_detachTransport;
    std::function<void()> m_detachSource;
    Attachment m_publicPhotos;
    Attachment m_moments;
    std::optional<SharedResult<void>> m_ready;
    std::optional<SharedResult<void>> m_closing;
    bool m_initialized = false;
    bool m_retired = false;
    SocialToken m_policyGeneration = newSocialToken();
    SocialToken m_modeGeneration = newSocialToken();
    TaskOwner m_tasks;
};

}  // namespace ulvox
