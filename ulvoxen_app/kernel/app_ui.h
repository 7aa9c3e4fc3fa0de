// AppUi: the one object through which services, controllers and screens
// reach the user interface of a service graph without a screen of their own:
// it opens routes on the root navigator, shows short messages through the
// root messenger, gives the current theme, locale and error texts, and keeps
// the visibility state that tells late asynchronous work whether what it is
// about to show or mark as read is really in front of the user (the
// visibility guard, the group and Bitchat views and their occlusions).
// Only the user-interface event loop uses it. The virtual members are the
// ones services call; tests of those services override them. The navigator
// and the messenger belong to the screens: AppUi reaches them through the
// AppUiRoot the composition attaches, and acts as an unmounted screen until
// then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {

class AppLocalizations;

// Colours as 0xAARRGGBB.
struct AppUiTheme {
    std::uint32_t error = 0xFF991B1B;
    std::uint32_t onError = 0xFFFFFFFF;
};

// The catalogue texts of error messages.
struct ErrorTexts {
    std::string error;
    std::string errorConnection;
    std::string errorBluetooth;
    std::string errorPermission;
    std::string errorDatabase;
    std::string errorEncryption;

    static ErrorTexts of(const AppLocalizations& texts);
};

// A screen rectangle in logical pixels.
struct ScreenRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    bool isEmpty() const { return left >= right || top >= bottom; }
    bool isFinite() const;
};

// The Bitchat private conversation on screen.
struct BitchatView {
    QString owner;
    QString persona;
    QString noise;
    std::function<bool()> isCurrent;
};

// The identity of a page state that writes a view record: the page keeps
// the pointer, so its address is not reused while AppUi compares it.
using UiOwner = std::shared_ptr<const void>;

// The mounted screens as AppUi reaches them: the root route stack that pages
// and dialogs open on and the root messenger of short messages.
class AppUiRoot {
public:
    virtual ~AppUiRoot() = default;

    // The root navigator is mounted.
    virtual bool isMounted() const = 0;
    // Push a route and give its result; nothing, and no push, while the
    // navigator is not mounted.
    virtual std::optional<SharedResult<QVariant>> openPage(const QUrl& page, const QVariantMap& properties) = 0;
    virtual std::optional<SharedResult<QVariant>> openDialog(const QUrl& dialog, const QVariantMap& properties) = 0;
    // Pushes a dialog and waits until it closes: its result; nothing, and no
    // push, while the navigator is not mounted. A root with a navigator ends
    // the wait at once with OperationCancelled when the navigator is
    // unmounted or destroyed first: no waiter is left for an event-loop turn
    // that never comes once the application quits. This default only waits
    // for the result.
    virtual QCoro::Task<std::optional<QVariant>> showDialog(QUrl dialog, QVariantMap properties);
    // Does nothing while the messenger is not mounted. Colours are
    // 0xAARRGGBB, or invalid.
    virtual void showMessage(const QString& title, const QString& text, const QVariant& background,
                             const QVariant& textColor) = 0;
};

class AppUi : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool contentVisible READ hasVisibleContent NOTIFY contentVisibleChanged)
    Q_PROPERTY(int visibilityRevision READ visibilityRevision NOTIFY visibilityRevisionChanged)
    Q_PROPERTY(int peopleRequests READ peopleRequests NOTIFY peopleRequestsChanged)
public:
    using Guard = std::function<bool()>;
    using RectCallback = std::function<std::optional<ScreenRect>()>;

    // The life-cycle binding defaults to the process-wide one.
    explicit AppUi(AppLifecycleBinding* lifecycle = nullptr, QObject* parent = nullptr);
    ~AppUi() override;

    // The screens' root; none until the composition attaches one.
    AppUiRoot* root() const { return m_root.get(); }
    void setRoot(std::shared_ptr<AppUiRoot> root) { m_root = std::move(root); }
    AppLifecycleBinding& lifecycle() const { return *m_lifecycle; }

    // A screen is mounted: the root navigator exists.
    virtual bool hasContext() const;
    // The theme of the mounted screens, or the default theme.
    virtual AppUiTheme theme() const;
    void setTheme(const AppUiTheme& theme);
    // The locale of the mounted screens; nothing before mounting.
    std::optional<LocaleCode> locale() const;
    void setLocale(std::optional<LocaleCode> locale);
    // The error texts in the screens' locale (English before mounting).
    virtual ErrorTexts errorTexts() const;

    // Pushes a page route; nothing, and no push, before mounting.
    std::optional<SharedResult<QVariant>> open(const QUrl& page, const QVariantMap& properties = {});
    // Pushes a dialog route; nothing, and no push, before mounting.
    std::optional<SharedResult<QVariant>> openDialog(const QUrl& dialog, const QVariantMap& properties = {});
    // The same, waiting until the dialog closes, as the root's showDialog:
    // for callers below the screens, which cannot reach the navigator.
    QCoro::Task<std::optional<QVariant>> showDialog(QUrl dialog, QVariantMap properties = {});
    // A snack bar: the title in bold above the text, for 5 seconds; nothing
    // while the messenger is not mounted.
    virtual void message(const std::string& title, const std::string& text,
                         std::optional<std::uint32_t> backgroundColor = std::nullopt,
                         std::optional<std::uint32_t> colorText = std::nullopt);

    // Visibility guard.
    bool hasVisibleContent() const { return m_contentVisible; }
    int visibilityRevision() const { return m_visibilityRevision; }
    void setContentVisibility(bool visible);
    Guard captureVisibleContent() const;

    // Group view.
    void setGroupView(const UiOwner& owner, std::optional<QString> groupId, bool shown);
    void clearGroupView(const UiOwner& owner);
    bool isGroupVisible(const QString& groupId) const;

    // Bitchat view and occlusions.
    void setBitchatView(const UiOwner& owner, BitchatView view);
    void clearBitchatView(const UiOwner& owner);
    const std::optional<BitchatView>& bitchatView() const { return m_bitchatView; }
    bool isBitchatVisible(const QString& owner, const QString& persona, const QString& noise) const;
    void addBitchatOcclusion(const UiOwner& owner, RectCallback rect);
    void removeBitchatOcclusion(const UiOwner& owner);
    bool isBitchatTextUncovered(const ScreenRect& rect) const;

    // Home screen.
    const UiOwner& homeOwner() const { return m_homeOwner; }
    void setHomeOwner(UiOwner owner) { m_homeOwner = std::move(owner); }
    using OpenPeople = std::function<void(std::optional<QString> renewalName)>;
    const OpenPeople& openPeople() const { return m_openPeople; }
    void setOpenPeople(OpenPeople callback) { m_openPeople = std::move(callback); }
    int peopleRequests() const { return m_peopleRequests; }
    void requestPeople();

Q_SIGNALS:
    void contentVisibleChanged(bool visible);
    void visibilityRevisionChanged(int revision);
    void peopleRequestsChanged(int requests);
    void bitchatViewChanged();

private:
    void bumpRevision();
    bool rootMounted() const;
    bool foregroundWithNavigator() const;

    std::shared_ptr<AppUiRoot> m_root;
    AppLifecycleBinding* m_lifecycle;
    AppUiTheme m_theme;
    std::optional<LocaleCode> m_locale;

    bool m_contentVisible = true;
    std::shared_ptr<const int> m_visibilityGeneration;
    int m_visibilityRevision = 0;

    UiOwner m_groupOwner;
    std::optional<QString> m_groupId;
    bool m_groupShown = false;

    UiOwner m_bitchatOwner;
    std::optional<BitchatView> m_bitchatView;
    std::vector<std::pair<UiOwner, RectCallback>> m_occlusions;

    UiOwner m_homeOwner;
    OpenPeople m_openPeople;
    int m_peopleRequests = 0;
};

class AppServices;

// The catalogue of the graph's registered AppUi's locale (the system's when
// none): what services and controllers without a screen of their own show.
AppLocalizations graphTexts(AppServices& services);

}  // namespace ulvox
