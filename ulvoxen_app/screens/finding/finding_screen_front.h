// FindingScreenFront: whether a finding screen is in front of its user.
// The access, lost and search screens each guard every step on it: their
// route is the navigator's current one, the finding runtime they opened
// with is still the graph's and its profile's, and the application is in
// the foreground, or inactive only because a dialog the screen opened
// (the notification or precise-finding permission) holds it so. Each
// controller adds its own conditions to this one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

class AppServices;
class FindingNotifications;
class Navigator;

namespace finding {
class FindingRuntime;
}  // namespace finding

class FindingScreenFront : public QObject {
    Q_OBJECT
public:
    // A dialog the screen shows while this lives: the application's
    // inactive spell counts as in front. Gone with the screen, it does
    // nothing.
    class Asking {
    public:
        Asking() = default;
        explicit Asking(FindingScreenFront* front);
        ~Asking();
        Asking(Asking&& other) noexcept;
        Asking& operator=(Asking&& other) noexcept;
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;

    private:
        QPointer<FindingScreenFront> m_front;
    };

    explicit FindingScreenFront(QObject* controller);
    ~FindingScreenFront() override;

    // Reads the graph that made `component`: the finding runtime, the
    // navigator and the application's lifecycle, and follows them. Answers
    // whether there is a graph at all.
    bool attach(QObject* component);
    // Stops following; the screen is no longer in front.
    void detach();

    // Answers whether the view changed.
    bool setView(QObject* view);
    QObject* view() const { return m_view; }
    AppServices* services() const { return m_services; }
    const std::shared_ptr<finding::FindingRuntime>& runtime() const { return m_runtime; }
    Navigator* navigator() const { return m_navigator; }

    bool routeCurrent() const;
    bool current() const;

    Asking ask() { return Asking(this); }
    int asking() const { return m_asking; }

    // The wait to await while the application is inactive (a permission
    // dialog that is still closing); none while it is in front. It ends
    // once the application resumes or the screen calls releaseForeground.
    std::optional<SharedResult<void>> foregroundWait();
    void releaseForeground();

    struct Prepared {
        // Whether notifications are ready and permitted.
        bool granted = false;
        // Held while the user answered a dialog: the caller keeps it until
        // its step ends, so the dialog's inactive spell still counts.
        Asking asking;
    };
    // The notifications' preparation as the lost and search screens run
    // it: their initialisation, the user's answer where the platform asks
    // in a dialog of its own, the dialog's inactive spell, and the native
    // host's refresh, each step only while `check` holds.
    static QCoro::Task<Prepared> prepareNotifications(QPointer<FindingScreenFront> front,
                                                  std::shared_ptr<FindingNotifications> notifications,
                                                  std::function<bool()> check);

Q_SIGNALS:
    // The route, what covers it or the application's lifecycle moved: the
    // controller asks current() again.
    void moved();
    // The catalogue changed its texts.
    void textsChanged();

private:
    QPointer<QObject> m_view;
    AppServices* m_services = nullptr;
    std::shared_ptr<finding::FindingRuntime> m_runtime;
    Navigator* m_navigator = nullptr;
    std::optional<AppLifecycleState> m_state;
    std::optional<SharedResult<void>> m_foreground;
    std::vector<QMetaObject::Connection> m_connections;
    int m_asking = 0;
    bool m_detached = false;
};

}  // namespace ulvox
