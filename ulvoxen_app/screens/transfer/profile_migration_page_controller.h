// ProfileMigrationPageController: the profile transfer page's state, on both
// ends of a transfer. The receiving form shows a transfer code as a QR code
// and journals what the other device sends until the moved profile is
// activated; the source form reads the other device's code from a picture,
// compares the six-digit code, copies and finally moves the profile.
//
// One attempt at a time: every user action runs single-flight, each step
// checks after every wait that the attempt is still current (under way, the
// application in front, and the page on top unless the move was admitted)
// and closes what it opened otherwise; the services of the attempt ask the
// same check. Ending an attempt closes its receiver, channel or link, forgets
// every attempt object and raises the generation, so that the page is
// rebuilt and a late result of the released attempt touches nothing.
// Leaving the application fails an attempt, except while the picker is
// open; once the move is admitted, closing the page leaves it running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/transfer/profile_transfer_port.h"

namespace ulvox {

class AppLifecycleBinding;
class AppServices;
class AppUi;
class Navigator;
class QrDecodeJob;
class QuickTransferPicker;
enum class AppLifecycleState;

class ProfileMigrationPageController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool receiver READ isReceiver WRITE setReceiver NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)
    Q_PROPERTY(QString block READ block NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool codeConfirmed READ codeConfirmed NOTIFY changed)
    Q_PROPERTY(bool includeHistory READ includeHistory NOTIFY changed)
    Q_PROPERTY(bool includeDocuments READ includeDocuments NOTIFY changed)
    Q_PROPERTY(bool choicesShown READ choicesShown NOTIFY changed)
    Q_PROPERTY(bool cameraShown READ cameraShown NOTIFY changed)
    Q_PROPERTY(QString foot READ foot NOTIFY changed)
    Q_PROPERTY(QString qrText READ qrText NOTIFY changed)
    Q_PROPERTY(QString comparisonCode READ comparisonCode NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString retryHint READ retryHint NOTIFY changed)
    Q_PROPERTY(QString keepOpenText READ keepOpenText NOTIFY changed)
    Q_PROPERTY(QString copyText READ copyText NOTIFY changed)
    Q_PROPERTY(QString compareHint READ compareHint NOTIFY changed)
    Q_PROPERTY(QString matchText READ matchText NOTIFY changed)
    Q_PROPERTY(QString mismatchText READ mismatchText NOTIFY changed)
    Q_PROPERTY(QString moveHint READ moveHint NOTIFY changed)
    Q_PROPERTY(QString moveText READ moveText NOTIFY changed)
    Q_PROPERTY(QString historyText READ historyText NOTIFY changed)
    Q_PROPERTY(QString documentsText READ documentsText NOTIFY changed)
    Q_PROPERTY(QString copyButtonText READ copyButtonText NOTIFY changed)
    Q_PROPERTY(QString qrDescription READ qrDescription NOTIFY changed)
    Q_PROPERTY(QString showCodeText READ showCodeText NOTIFY changed)
    Q_PROPERTY(QString readCodeText READ readCodeText NOTIFY changed)
    Q_PROPERTY(QString galleryText READ galleryText NOTIFY changed)
    Q_PROPERTY(QString cancelText READ cancelText NOTIFY changed)
    Q_PROPERTY(QString eraseText READ eraseText NOTIFY changed)
    Q_PROPERTY(QObject* window READ window WRITE setWindow NOTIFY changed)
public:
    using Wake = std::function<SharedResult<void>()>;
    using Scan = std::function<std::shared_ptr<QrDecodeJob>(QString path)>;

    explicit ProfileMigrationPageController(QObject* parent = nullptr);
    ~ProfileMigrationPageController() override;

    // Reads the graph's flow, picker, runtime and AppUi once; the route on
    // top now is the page's route.
    void attach(AppServices& services, AppLifecycleBinding* lifecycle = nullptr);
    void classBegin() override {}
    void componentComplete() override;
    // Replace the runtime's wake with the user interface, and the QR scan of
    // a picked file.
    void setWake(Wake wake) { m_wake = std::move(wake); }
    void setScan(Scan scan) { m_scanImage = std::move(scan); }

    bool isReceiver() const { return m_receiverForm; }
    // The window the picture picker's dialog opens over.
    QObject* window() const { return m_window; }
    void setWindow(QObject* window);
    // Taken once, before the page attaches.
    void setReceiver(bool receiver);

    int generation() const { return m_generation; }
    // working, comparing, move, connected, code, idle.
    QString block() const;
    bool failed() const { return m_failed; }
    bool busy() const { return m_busy; }
    bool active() const { return m_flags->active; }
    bool moved() const { return m_flags->moved; }
    bool picking() const { return m_picking; }
    bool codeConfirmed() const { return m_codeConfirmed; }
    bool includeHistory() const { return m_includeHistory; }
    // Documents are shown unticked while conversations are not copied.
    bool includeDocuments() const { return m_includeHistory && m_includeDocuments; }
    bool choicesShown() const;
    bool cameraShown() const;
    // cancel, erase or nothing.
    QString foot() const;
    QString qrText() const { return m_qr.value_or(QString()); }
    QString comparisonCode() const;
    QString progressText() const;
    int progress() const { return m_progress; }
    bool current() const;

    QString title() const;
    QString retryHint() const;
    QString keepOpenText() const;
    QString copyText() const;
    QString compareHint() const;
    QString matchText() const;
    QString mismatchText() const;
    QString moveHint() const;
    QString moveText() const;
    QString historyText() const;
    QString documentsText() const;
    QString copyButtonText() const;
    QString qrDescription() const;
    QString showCodeText() const;
    QString readCodeText() const;
    QString galleryText() const;
    QString cancelText() const;
    QString eraseText() const;

    Q_INVOKABLE void showCode();
    Q_INVOKABLE void readCode(bool camera);
    Q_INVOKABLE void compare(bool match);
    Q_INVOKABLE void copy();
    Q_INVOKABLE void move();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void restartReceiving();
    Q_INVOKABLE void setIncludeHistory(bool include);
    Q_INVOKABLE void setIncludeDocuments(bool include);
    // Closes the page's route.
    Q_INVOKABLE void leave();

Q_SIGNALS:
    void changed();

private:
    // What the services' checks read; it outlives the page while a move it
    // admitted runs.
    struct Flags {
        bool active = false;
        bool moved = false;
        std::uint64_t attempt = 0;
        std::function<bool()> visible;
        QPointer<ProfileMigrationPageController> page;
        AppLifecycleBinding* lifecycle = nullptr;
    };
    static bool foreground(const Flags& flags);
    static bool currentFor(const Flags& flags, std::uint64_t attempt);
    bool presented() const;
    ProfileMigrationMode mode() const;
    ProfileTransferFlow::Check currentCheck() const;
    ProfileTransferFlow::Check admitMoveCheck() const;

    void action(std::function<QCoro::Task<void>()> body, std::function<void()> after = {});
    void capture();
    SharedResult<void> end();
    QCoro::Task<void> release();
    void reportFailure();
    void showReceivedProfile();
    void acceptScanned();
    void attachPeer(std::shared_ptr<ProfileTransferPeer> peer);
    void confirmChannel();
    void lifecycleChanged(AppLifecycleState state);
    // Closes what an attempt held without waiting (the page is going).
    void dropQuietly();

    QCoro::Task<void> showCodeSteps();
    QCoro::Task<void> readCodeSteps(ProfileTransferPictureSource source);
    QCoro::Task<void> acceptSteps(std::string code);
    QCoro::Task<void> compareSteps(bool match);
    QCoro::Task<void> copySteps();
    QCoro::Task<void> moveSteps();

    bool m_receiverForm = false;
    QPointer<QObject> m_window;
    QuickTransferPicker* m_quickPicker = nullptr;
    bool m_attached = false;
    AppServices* m_graph = nullptr;
    std::shared_ptr<AppServices> m_sharedGraph;
    std::shared_ptr<ProfileTransferFlow> m_flow;
    std::shared_ptr<ProfileTransferPicker> m_picker;
    std::shared_ptr<AppUi> m_ui;
    QPointer<Navigator> m_navigator;
    std::optional<std::uint64_t> m_route;
    std::optional<AppLocalizations> m_texts;
    Wake m_wake;
    Scan m_scanImage;
    std::shared_ptr<Flags> m_flags;
    bool m_observing = false;

    bool m_picking = false;
    bool m_busy = false;
    bool m_failed = false;
    bool m_codeConfirmed = false;
    bool m_includeHistory = true;
    bool m_includeDocuments = true;
    int m_progress = 0;
    int m_generation = 0;
    std::shared_ptr<ProfileTransferLink> m_link;
    std::shared_ptr<ProfileTransferPeer> m_peer;
    std::shared_ptr<ProfileTransferReceiver> m_receiver;
    std::shared_ptr<ProfileTransferChannel> m_channel;
    ProfileTransferFlow::Prepared m_prepared;
    std::shared_ptr<void> m_peersSubscription;
    std::shared_ptr<void> m_statesSubscription;
    std::shared_ptr<QrDecodeJob> m_scan;
    std::optional<std::string> m_scannedCode;
    std::optional<QString> m_qr;
    std::optional<SharedResult<void>> m_ending;
    std::uint64_t m_endingSerial = 0;
    TaskOwner m_tasks;
};

}  // namespace ulvox
