// The installers of the optional features of a service graph. Each reads its
// collaborators from the registry (failing with the registry's read error
// when one is missing), builds the feature's runtime objects, registers them
// and answers the main one; some decline to install when a precondition does
// not hold. The graph builder calls them at fixed points of its order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/app/sos_sender_binding.h"
#include "ulvoxen_app/social/profile/public_profile_photo_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"

namespace ulvox {

class AppServices;
class AssetSource;
class ArrivalRuntime;

namespace arrival {
class PlatformArrivalAlarm;
}

// The notices the Bitchat feature hands on; each does nothing while no
// notification controller is registered.
using bitchat::BitchatDiscoveryRuntime;

struct BitchatNoticeSink {
    std::function<void(std::string owner, std::string persona, std::string noise, std::string messageId)> privateNotice;
    std::function<void()> activity;
};

struct SociableFeatures {
    std::shared_ptr<SociableRuntime> sociable;
    std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos;
    std::shared_ptr<ContactMomentRuntime> moments;

    // Waits for the readiness of all three; fails when any fails.
    QCoro::Task<void> ready() const;
};

// Whether the transport's Bluetooth mesh transport has a backend that speaks
// Bitchat. The backend is an interface here (the Qt radio in the
// application, the in-memory radio in tests), so its capability is asked
// rather than its class.
bool transportSpeaksBitchat(AppServices& services);

// None when the transport has no Bluetooth backend that speaks Bitchat.
std::shared_ptr<BitchatDiscoveryRuntime> installBitchatFeature(AppServices& services, FailureLogger logger,
                                                               BitchatNoticeSink notices = {});
std::shared_ptr<SocialProfileRuntime> installSocialProfileFeature(AppServices& services, FailureLogger logger);
// StateError "Sociable features already installed" on a second call, and
// "Sociable features require the original account graph" unless the social
// profile is current and its login has an age gate.
SociableFeatures installSociableFeatures(AppServices& services, FailureLogger logger);
std::shared_ptr<SociableRuntime> installSociableFeature(AppServices& services, FailureLogger logger);
std::shared_ptr<PublicProfilePhotoRuntime> installPublicProfilePhotoFeature(AppServices& services,
                                                                            FailureLogger logger);
std::shared_ptr<ContactMomentRuntime> installContactMomentFeature(AppServices& services, FailureLogger logger);

inline constexpr const char* kTranslationCatalogueAsset = "assets/translation/catalogue.json";

// Installs the translation services when the catalogue is packaged and the
// local engine can be created; any failure on the way installs nothing and
// is not passed on.
QCoro::Task<void> initializeTranslationFeature(AppServices& services, std::shared_ptr<const AssetSource> assets);

// The arrival feature in its order: the access policy, the inbox over
// `alarm` (registered and loaded), the ingress (which the history database
// now wakes for each stored check-in), the sender (registered and loaded)
// and the runtime, registered as the graph's arrival runtime.
QCoro::Task<std::shared_ptr<ArrivalRuntime>> installArrivalFeature(AppServices& services,
                                                                   std::shared_ptr<arrival::PlatformArrivalAlarm> alarm);

// The SOS sender: registered as the SOS side of history erasures and under
// its own class, and on the transport's feature registration. The
// transport, blacklist and database come from `services`.
std::shared_ptr<sos::SosSenderService> installSosFeature(AppServices& services, SosSenderBindingInputs inputs);

}  // namespace ulvox
