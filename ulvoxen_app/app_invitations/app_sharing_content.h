// AppSharingContent: what a hosted application invitation serves to a
// browser on the same network (the invitation page, the application package
// and what it links to), prepared for one invitation at a time. The owner
// retires it the moment the invitation stops being current, so nothing is
// served afterwards, and closes it once.
//
// NoAppSharingContent serves nothing: this build ships no package or browser
// client that a browser could be given, so the invitation is joined only by
// devices that already run the application.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_transport/lan/lan_content.h"

class QUrl;

namespace ulvox {

class AppInvitation;

inline constexpr const char* kApplicationSharingAlreadyOwned = "Application sharing already owned";

class AppSharingContent {
public:
    virtual ~AppSharingContent();

    // The answer for a request of the invitation's host; none is a 404.
    virtual QCoro::Task<std::optional<LanContent>> load(QUrl uri) = 0;
    virtual QCoro::Task<std::optional<LanStreamContent>> loadStream(QUrl uri) = 0;
    // Prepares the content for the invitation. StateError "Application
    // sharing already owned" when prepared for another one.
    virtual QCoro::Task<void> prepare(std::shared_ptr<AppInvitation> invitation, std::function<bool()> current) = 0;
    // Final: nothing is served afterwards.
    virtual void retire() = 0;
    virtual bool retired() const = 0;
    // Once; every later call waits for the same end.
    virtual QCoro::Task<void> close() = 0;
};

class NoAppSharingContent final : public AppSharingContent {
public:
    QCoro::Task<std::optional<LanContent>> load(QUrl uri) override;
    QCoro::Task<std::optional<LanStreamContent>> loadStream(QUrl uri) override;
    QCoro::Task<void> prepare(std::shared_ptr<AppInvitation> invitation, std::function<bool()> current) override;
    void retire() override { m_retired = true; }
    bool retired() const override { return m_retired; }
    QCoro::Task<void> close() override;

    bool closed() const { return m_closed; }

private:
    std::weak_ptr<AppInvitation> m_prepared;
    bool m_hasPrepared = false;
    bool m_retired = false;
    bool m_closed = false;
};

}  // namespace ulvox
