// The setup step's and the settings tile's view of sociable mode and of the
// public profile photo, over the registered sociable runtime's mode service
// and the public photo runtime's owner. Every change runs under a
// SocialProfileAction that holds while the screen's SetupAction is live.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QMetaObject>

#include "ulvoxen_app/screens/onboarding/sociable_setup_port.h"

namespace ulvox {

class PublicProfilePhotoRuntime;
class SociableRuntime;

class PublicPhotoSetupBinding final : public SetupPublicPhoto {
public:
    explicit PublicPhotoSetupBinding(std::shared_ptr<PublicProfilePhotoRuntime> runtime);

    bool current() const override;
    bool adultChoicePermitted() const override;
    bool known() const override;
    bool approved() const override;
    bool lastApprovalFailed() const override;
    SharedResult<void> ready() override;
    SharedResult<void> withdraw() override;
    SharedResult<void> approve(std::shared_ptr<SetupAction> action) override;

private:
    std::shared_ptr<PublicProfilePhotoRuntime> m_runtime;
};

class SociableSetupBinding final : public SociableSetupPort {
public:
    // `photos` may be none: the setup step then offers no public photo.
    SociableSetupBinding(std::shared_ptr<SociableRuntime> runtime, std::shared_ptr<PublicProfilePhotoRuntime> photos);
    ~SociableSetupBinding() override;
    SociableSetupBinding(const SociableSetupBinding&) = delete;
    SociableSetupBinding& operator=(const SociableSetupBinding&) = delete;

    const LoginController* login() const override;
    bool current() const override;
    bool eligible() const override;
    bool loaded() const override;
    bool enabled() const override;
    bool reading() const override;
    bool writePending() const override;
    bool writeFailed() const override;
    bool lastOperationFailed() const override;
    std::uint64_t attempt() const override { return m_attempt; }

    SharedResult<void> ready() override;
    SharedResult<void> retryRead() override;
    SharedResult<void> setEnabled(bool enabled, std::shared_ptr<SetupAction> action) override;
    SetupPublicPhoto* publicPhoto() override { return m_photo.get(); }

private:
    std::shared_ptr<SociableRuntime> m_runtime;
    std::unique_ptr<PublicPhotoSetupBinding> m_photo;
    std::vector<QMetaObject::Connection> m_connections;
    std::uint64_t m_attempt = 0;
};

}  // namespace ulvox
