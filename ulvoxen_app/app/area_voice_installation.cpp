/*
 * Gathers what the area voice service needs into one record of closures, builds the service from
 * it and adds its feature to the transport. The registry is read once at the start; after that the
 * area hooks lock a weak reference to the transport on each call, so they keep working against
 * whatever state it has then. Once the transport is gone the query hooks give an empty or refusing
 * answer, while attaching and publishing throw. The feature is added in a separate step, which
 * needs the transport to be registered.
 */
#include "ulvoxen_app/app/area_voice_installation.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/area_voice/area_voice_feature.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// An exception_ptr can't be inspected directly, so the error is rethrown to recover its text. A
// null pointer, and a thrown value not derived from std::exception, both end at "unknown failure".
std::string errorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return "unknown failure";
}

}  // namespace

AreaVoiceServiceInputs areaVoiceServiceInputs(AppServices& services, std::function<void(const std::string&)> warn,
                                              TimerFactory* timers) {
    const auto transport = services.read<transport::TransportService>();
    const auto login = services.read<LoginController>();
    const auto repository = services.read<MessageRepository>();
    // The strong references to transport and login end with this function; the hooks capture the
    // weak ones, so the inputs don't prolong the life of either.
    const std::weak_ptr<transport::TransportService> weakTransport = transport;
    const std::weak_ptr<LoginController> weakLogin = login;
    // Every hook reads the transport's public area while the transport lives.
    const auto area = [weakTransport]() -> transport::TransportPublicArea* {
        // The lock is released on return and the caller gets a bare pointer, so it is asked for
        // anew in each hook and not kept.
        const auto present = weakTransport.lock();
        return present ? transport::publicAreaOf(*present) : nullptr;
    };

    AreaVoiceServiceInputs inputs;
    inputs.account = [weakTransport, weakLogin] {
        const auto present = weakTransport.lock();
        const auto user = weakLogin.lock();
        // A key is built from both halves or not at all: an empty string means that the transport,
        // the login or the mesh identity is absent.
        if (!present || !user) return std::string();
        const auto identity = present->identity();
        if (!identity) return std::string();
        // User id "u1" with public id "ab" gives the key "u1:ab".
        return user->userId.value().toStdString() + ":" + MeshIdentity::publicId(identity->publicKeys());
    };
    inputs.unflagged = [area](const AreaPost& post) {
        const auto* present = area();
        // Without an area the answer is false, so a post whose flag can't be looked up doesn't
        // count as unflagged.
        return present && !present->isAreaFlagged(post);
    };
    inputs.canPublish = [area] {
        const auto* present = area();
        return present && present->canPublishAreaVoice();
    };
    inputs.database = services.read<DatabaseService>();
    // The aliasing constructor points at the guards but shares ownership of the repository, so the
    // guards stay valid as long as this pointer is held.
    inputs.guards = std::shared_ptr<MessageHistoryGuards>(repository, &repository->historyGuards());
    inputs.attach = [area](transport::AreaVoiceEndpoint endpoint) -> std::function<void()> {
        auto* present = area();
        if (!present) throw StateError(transport::kPublicVoiceAlreadyAttached);
        return present->attachAreaVoice(std::move(endpoint));
    };
    inputs.links = [area] {
        const auto* present = area();
        return present ? present->areaVoiceLinks() : std::vector<AreaVoiceLink>{};
    };
    inputs.mayUse = [area](const AreaPost& post) {
        const auto* present = area();
        return present && present->mayUseAreaVoice(post);
    };
    inputs.newPosts = [weakTransport](std::function<void(const AreaPost&)> receive) -> std::function<void()> {
        const auto present = weakTransport.lock();
        // The answer is an empty function when there is nothing to connect to, so it must be
        // tested before it is called.
        if (!present) return {};
        // The transport is both sender and context object, so Qt drops the connection when the
        // transport is destroyed.
        const QMetaObject::Connection connection =
            QObject::connect(present.get(), &transport::TransportService::newAreaVoicePosts, present.get(),
                             [receive = std::move(receive)](const AreaPost& post) { receive(post); });
        // Only the connection handle is captured; disconnecting a second time, or after the
        // transport is gone, does nothing.
        return [connection] { QObject::disconnect(connection); };
    };
    inputs.now = [area] {
        const auto* present = area();
        return present ? present->areaNow() : ProtocolTime{};
    };
    inputs.onError = [warn](std::exception_ptr error) {
        if (warn) warn("Public voice: " + errorText(error));
    };
    inputs.isOwn = [area](const AreaPost& post) {
        const auto* present = area();
        return present && present->isOwnAreaPost(post);
    };
    inputs.permitted = [area] {
        const auto* present = area();
        return present && present->areaVoicePermitted();
    };
    inputs.posts = [area] {
        const auto* present = area();
        return present ? present->areaPosts() : std::vector<AreaPost>{};
    };
    inputs.publishOnce = [area](std::string voiceId, std::string text, AreaVoiceDescriptor descriptor,
                                std::function<QCoro::Task<void>(std::string, std::string)> admit,
                                std::function<bool()> current) -> QCoro::Task<AreaPost> {
        auto* present = area();
        if (!present) throw StateError(transport::kPublicVoicePublicationUnavailable);
        auto publishing = present->publishAreaVoiceOnce(std::move(voiceId), std::move(text), std::move(descriptor),
                                                        std::move(admit), std::move(current));
        // The area pointer is used only before this wait. The task sits in a local, so it lives in
        // the coroutine's frame until the post arrives.
        AreaPost post = co_await publishing;
        co_return post;
    };
    inputs.timers = timers;
    return inputs;
}

std::shared_ptr<AreaVoiceService> buildAreaVoiceService(AppServices& services,
                                                        std::function<void(const std::string&)> warn,
                                                        TimerFactory* timers) {
    try {
        // The callback is copied, not moved, because the handler below still needs it.
        return std::make_shared<AreaVoiceService>(areaVoiceServiceInputs(services, warn, timers));
    } catch (const std::exception& error) {
        if (warn) warn(std::string("Public voice unavailable: ") + error.what());
        return nullptr;
    }
}

void registerAreaVoiceFeature(AppServices& services, const std::shared_ptr<AreaVoiceService>& service) {
    // The transport is dereferenced without a check, so it must be registered before this runs.
    services.read<transport::TransportService>()->features().add(std::make_unique<AreaVoiceFeature>(service));
}

}  // namespace ulvox
