/*
 * Connects the area screens to the transport service without owning it. Every call looks the
 * service up again through a weak pointer, so a screen may outlive the service. Queries go through
 * held and answer with an empty or negative value once the service is gone or closed, which lets a
 * screen keep drawing. Actions go through holdingArea, which throws StateError when the service is
 * gone, so a user's request is not silently dropped.
 */
#include "ulvoxen_app/app/area_screens_binding.h"

#include <utility>

#include <QCoroTask>
#include <QProperty>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/live_video/public_live_video_transport_binding.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

inline constexpr const char* kTransportGone = "Transport service closed";

class AreaScreensBinding final : public AreaScreensTransport {
public:
    explicit AreaScreensBinding(std::weak_ptr<transport::TransportService> service) : m_service(std::move(service)) {}

    ProtocolTime now() const override {
        const auto area = held();
        // Without a service the result is a default-constructed ProtocolTime, not the current
        // time.
        return area ? area->areaNow() : ProtocolTime{};
    }
    std::vector<AreaPost> visibleAreaPosts() const override {
        const auto area = held();
        return area ? area->visibleAreaPosts() : std::vector<AreaPost>{};
    }
    bool isOwnAreaPost(const AreaPost& post) const override {
        const auto area = held();
        return area && area->isOwnAreaPost(post);
    }
    bool isAreaFlagged(const AreaPost& post) const override {
        const auto area = held();
        return area && area->isAreaFlagged(post);
    }
    std::size_t estimatedAreaAudience(AreaReach reach) const override {
        const auto area = held();
        return area ? area->estimatedAreaAudience(reach) : 0;
    }
    std::string areaAuthorId(const std::string& alias) const override {
        const auto area = held();
        // Falls back to the alias itself, so the screen still has an identifier to show for the
        // author.
        return area ? area->areaAuthorId(alias) : alias;
    }
    QCoro::Task<AreaPost> publishArea(std::string text, std::optional<std::int64_t> express, AreaReach reach,
                                      std::optional<MutualAid> aid, bool alert) override {
        // The local pointer sits in the coroutine frame and holds the whole service, so the area
        // stays alive until the awaited work ends. The other actions below rely on the same
        // pattern. As this is a coroutine, an exception from holdingArea reaches the caller
        // through the task.
        const auto area = holdingArea();
        auto publishing = area->publishArea(std::move(text), express, reach, aid, alert);
        co_return co_await std::move(publishing);
    }
    QCoro::Task<void> flagArea(std::string postId) override {
        const auto area = holdingArea();
        auto flagging = area->flagArea(std::move(postId));
        co_await std::move(flagging);
    }
    QCoro::Task<void> blockAreaAuthor(std::string alias) override {
        const auto area = holdingArea();
        auto blocking = area->blockAreaAuthor(std::move(alias));
        co_await std::move(blocking);
    }
    QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status) override {
        const auto area = holdingArea();
        auto publishing = area->publishAreaUpdate(std::move(postId), std::move(text), status);
        co_await std::move(publishing);
    }
    std::optional<std::int64_t> areaRelayCount(const std::string& id) const override {
        const auto area = held();
        // An empty optional stands for a missing service as well as for whatever the area itself
        // reports as unknown, so it must not be read as a count of zero.
        return area ? area->areaRelayCount(id) : std::nullopt;
    }
    // Subscribes the caller to area changes for as long as it keeps the returned handle. The
    // result is null without an open service, and then changed is never called.
    std::shared_ptr<void> watchArea(std::function<void()> changed) override {
        const auto area = held();
        if (!area) return nullptr;
        // One stamp over the area's revision and the peers seen: its
        // binding re-runs on either, and the notifier tells the screen.
        struct Watch {
            QProperty<std::int64_t> stamp;
            // Declared after stamp and therefore destroyed before it, so the subscription ends
            // while the property still exists.
            QPropertyNotifier notifier;
        };
        auto watch = std::make_shared<Watch>();
        // The binding captures a plain pointer, so holding a watch does not extend the life of the
        // service.
        transport::TransportPublicArea* watched = area.get();
        // Adding the two revisions lets one property follow both: with 4 and 2 the stamp is 6, and
        // a step in either makes it 7. This relies on the revisions moving in the same direction,
        // since opposite steps would cancel out.
        watch->stamp.setBinding([watched] { return watched->areaRevision() + watched->areaPeerRevision(); });
        // Registering does not call changed for the present value; the first call comes with a
        // later change. Destroying the notifier removes the callback.
        watch->notifier = watch->stamp.addNotifier(std::move(changed));
        // Converting to shared_ptr<void> hides the type but keeps the original deleter, so both
        // members are destroyed properly when the last handle goes.
        return watch;
    }

    bool canReplyToAreaPost(const AreaPost& post) const override {
        const auto area = held();
        return area && area->canReplyToAreaPost(post);
    }
    bool areaReplyPending(const AreaPost& post) const override {
        const auto area = held();
        return area && area->areaReplyPending(post);
    }
    std::shared_ptr<PeerConnectionRequest> areaReplyRequest(const AreaPost& post) const override {
        const auto area = held();
        return area ? area->areaReplyRequest(post) : nullptr;
    }
    // Throws when the service is gone, as a reference has no empty value to return. The reference
    // points into the service's own pairing state and does not keep it alive, so callers must not
    // store it beyond the service.
    QProperty<std::vector<std::shared_ptr<PeerConnectionRequest>>>& connectionRequests() override {
        return holding()->pairing().requests().connectionRequests;
    }
    QCoro::Task<bool> requestAreaReply(AreaPost post) override {
        const auto area = holdingArea();
        auto requesting = area->requestAreaReply(std::move(post));
        co_return co_await std::move(requesting);
    }

    std::optional<std::string> areaConversationId(const AreaPost& post) const override {
        const auto area = held();
        return area ? area->areaConversationId(post) : std::nullopt;
    }

    bool canReadAreaNotices() const override {
        const auto area = held();
        return area && area->canReadAreaNotices();
    }
    bool canPublishAreaNotice() const override {
        const auto area = held();
        return area && area->canPublishAreaNotice();
    }
    std::vector<AreaNotice> visibleAreaNotices() const override {
        const auto area = held();
        return area ? area->visibleAreaNotices() : std::vector<AreaNotice>{};
    }
    bool isAreaNoticeFlagged(const AreaNotice& notice) const override {
        const auto area = held();
        return area && area->isAreaNoticeFlagged(notice);
    }
    // The check callback is handed on to the area untouched; nothing here calls it or interprets
    // its result.
    QCoro::Task<AreaNotice> publishAreaNotice(AreaNoticeContent content, std::function<bool()> check) override {
        const auto area = holdingArea();
        auto publishing = area->publishAreaNotice(std::move(content), std::move(check));
        co_return co_await std::move(publishing);
    }
    QCoro::Task<void> withdrawAreaNotice(std::string noticeId, std::function<bool()> check) override {
        const auto area = holdingArea();
        auto withdrawing = area->withdrawAreaNotice(std::move(noticeId), std::move(check));
        co_await std::move(withdrawing);
    }
    QCoro::Task<void> flagAreaNotice(std::string noticeId, std::function<bool()> check) override {
        const auto area = holdingArea();
        auto flagging = area->flagAreaNotice(std::move(noticeId), std::move(check));
        co_await std::move(flagging);
    }

    bool publicLiveVideoEntryAllowed() const override {
        const auto service = m_service.lock();
        // The order of tests matters: video can be non-null only if the service was locked, so
        // service->closed() in the next statement is never reached with a null service.
        const auto* video = service ? transport::publicLiveVideoOf(*service) : nullptr;
        return video != nullptr && !service->closed() && video->publicLiveVideoEntryAllowed();
    }

private:
    // The area of a live, open service; none otherwise.
    std::shared_ptr<transport::TransportPublicArea> held() const {
        auto service = m_service.lock();
        if (!service || service->closed()) return nullptr;
        transport::TransportPublicArea* area = transport::publicAreaOf(*service);
        if (area == nullptr) return nullptr;
        // The aliasing constructor yields a pointer to the area that shares ownership of the
        // service. While a caller holds it, the service cannot be destroyed under the area.
        return std::shared_ptr<transport::TransportPublicArea>(std::move(service), area);
    }
    // The area registered on a service still there, held with it.
    std::shared_ptr<transport::TransportPublicArea> holdingArea() const {
        auto service = holding();
        transport::TransportPublicArea& area = transport::publicAreaIn(*service);
        return std::shared_ptr<transport::TransportPublicArea>(std::move(service), &area);
    }
    // Locks the service for the length of the caller's use and turns an expired pointer into an
    // exception, so the result is never null.
    std::shared_ptr<transport::TransportService> holding() const {
        auto service = m_service.lock();
        if (!service) throw StateError(kTransportGone);
        return service;
    }

    // Weak, so that screens still open cannot keep a service alive after its graph has released
    // it.
    std::weak_ptr<transport::TransportService> m_service;
};

}  // namespace

// Accepts a pointer that has already expired: the binding is still created, its queries give their
// empty answers and its actions throw.
std::shared_ptr<AreaScreensTransport> bindAreaScreens(std::weak_ptr<transport::TransportService> service) {
    return std::make_shared<AreaScreensBinding>(std::move(service));
}

}  // namespace ulvox
