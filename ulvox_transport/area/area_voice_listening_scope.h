// AreaVoiceListeningScope: a screen's interest in public voice clips, made by
// the area voice service and handed to the screen, which must close it.
// While the scope is in context the service fetches what it requests; when
// it leaves its context or closes, its generation rises and the service
// drops every use the scope made, so nothing is fetched for a screen that is
// not shown. A use stays current only while the scope is open, in context
// and still at the generation the use was made under.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_transport/area/area_post.h"

namespace ulvox {

class AreaVoiceListeningScope;

// What a scope asks of the area voice service that made it (AreaVoiceService).
class AreaVoiceScopeService {
public:
    virtual ~AreaVoiceScopeService() = default;
    // Drops every use the scope made.
    virtual void removeUses(const AreaVoiceListeningScope& scope) = 0;
    // The clip of the post for the scope, inspected where it arrived, or none.
    virtual QCoro::Task<std::optional<LocalAacClip>> request(std::shared_ptr<AreaVoiceListeningScope> scope,
                                                              AreaPost post) = 0;
    // The scope closed: it is no longer among the open scopes.
    virtual void forgetScope(const AreaVoiceListeningScope& scope) = 0;
};

class AreaVoiceListeningScope : public std::enable_shared_from_this<AreaVoiceListeningScope> {
public:
    AreaVoiceListeningScope(std::weak_ptr<AreaVoiceScopeService> service, bool autoplay = true);

    bool autoplay() const { return m_autoplay; }
    bool inContext() const { return m_inContext; }
    bool closed() const { return m_closed; }
    std::int64_t generation() const { return m_generation; }
    // Whether a use made at that generation still counts.
    bool holds(std::int64_t generation) const { return !m_closed && m_inContext && generation == m_generation; }

    // Nothing when closed or unchanged; leaving the context drops the uses.
    void context(bool inContext);
    // Completes with the clip, or none (also once the service is gone).
    QCoro::Task<std::optional<LocalAacClip>> request(AreaPost post);
    // Once: out of context, uses dropped, no longer among the open scopes.
    void close();

private:
    std::weak_ptr<AreaVoiceScopeService> m_service;
    bool m_autoplay;
    bool m_inContext = false;
    bool m_closed = false;
    std::int64_t m_generation = 0;
};

}  // namespace ulvox
