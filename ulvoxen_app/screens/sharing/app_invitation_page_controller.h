// The application invitation page: as soon as it opens it hosts an
// invitation on the local network and shows its first link as a QR code;
// it can switch to reading another device's link and joining it. One task
// runs at a time; every task raises the generation, so a result that
// arrives after a newer task, a covering screen or the close is dropped and
// what it opened is closed. The page shows the contact once one came
// through the invitation, and the pending requests meanwhile.
//
// Closing ends the invitation and its content once, after the running
// task; a close that failed keeps the page with the failure shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/transport_service/feature/transport_app_invitations.h"

namespace ulvox {

class AppServices;
class Navigator;
class AppSharingContent;
class QrDecodeJob;

enum class InvitationPictureSource { camera, gallery };

// Reading an invitation from a picture: one picture picked as a file
// operation (its path, or none when cancelled or no camera exists), and the
// QR scan of that file. Absent members offer no picture reading.
struct InvitationPictureReader {
    std::function<QCoro::Task<std::optional<QString>>(InvitationPictureSource source)> pick;
    std::function<std::shared_ptr<QrDecodeJob>(QString path)> scan;
};

inline constexpr const char* kAppInvitationPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Sharing/AppInvitationPage.qml";
inline constexpr const char* kLocalNetworkAddressUnavailable = "Local network address unavailable";

// What the page asks of the transport.
class AppInvitationPagePort {
public:
    using Run = std::shared_ptr<transport::AppInvitationRun>;
    using Created = std::function<void(const Run&)>;
    virtual ~AppInvitationPagePort();

    virtual QCoro::Task<Run> share(std::shared_ptr<AppSharingContent> content, Created created,
                                   std::function<bool()> current) = 0;
    virtual QCoro::Task<Run> join(AppInvitationQr link, Created created, std::function<bool()> current) = 0;
    // The hosted run's links, one per address; none for another run.
    virtual QCoro::Task<std::vector<std::string>> links(Run operation) = 0;
    // Current, and when it hosts, its host is current.
    virtual bool live(const Run& operation) = 0;
    virtual std::optional<PeerProfile> contact(const Run& operation) = 0;
    // The pending requests' names and codes.
    virtual std::vector<std::pair<std::string, std::string>> requests(const Run& operation) = 0;
    virtual void copy(const QString& text) = 0;
};

class AppInvitationPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its transport")
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool reading READ reading NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString linkText READ linkText NOTIFY changed)
    Q_PROPERTY(bool joinEnabled READ joinEnabled NOTIFY changed)
    Q_PROPERTY(bool showsQr READ showsQr NOTIFY changed)
    Q_PROPERTY(QString qrText READ qrText NOTIFY changed)
    Q_PROPERTY(bool showsStopped READ showsStopped NOTIFY changed)
    Q_PROPERTY(bool hasContact READ hasContact NOTIFY changed)
    Q_PROPERTY(QString contactName READ contactName NOTIFY changed)
    Q_PROPERTY(QStringList requestTexts READ requestTexts NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool readsPictures READ readsPictures NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    AppInvitationPageController(std::shared_ptr<AppInvitationPagePort> port, AppLocalizations texts,
                                QObject* parent = nullptr);
    ~AppInvitationPageController() override;

    QString title() const;
    bool reading() const { return m_reading; }
    bool busy() const { return m_busy; }
    QString errorText() const;
    QString linkText() const { return m_linkText; }
    bool joinEnabled() const { return !m_busy && parsedLink().has_value(); }
    bool showsQr() const;
    QString qrText() const;
    bool showsStopped() const { return !m_reading && !m_busy && !showsQr(); }
    bool hasContact() const { return m_contact.has_value(); }
    QString contactName() const;
    QStringList requestTexts() const;
    QString notice() const { return m_notice; }
    QVariantMap texts() const;
    bool closed() const { return m_closed; }
    bool failed() const { return m_failed; }
    int generation() const { return m_generation; }
    const AppInvitationPagePort::Run& operation() const { return m_operation; }

    // Hosting starts once the page is shown.
    Q_INVOKABLE void start() { share(); }
    Q_INVOKABLE void share();
    Q_INVOKABLE void read();
    Q_INVOKABLE void join();
    Q_INVOKABLE void copy();
    Q_INVOKABLE void editLink(const QString& text);
    // Fills the link field from a picture's QR code; joining stays the user's.
    Q_INVOKABLE void readCamera() { readPicture(InvitationPictureSource::camera); }
    Q_INVOKABLE void readGallery() { readPicture(InvitationPictureSource::gallery); }
    void readPicture(InvitationPictureSource source);
    void setPictureReader(InvitationPictureReader reader);
    bool readsPictures() const { return m_pictures.pick && m_pictures.scan; }
    // Closes everything, then asks to be popped.
    Q_INVOKABLE void leave();
    // Another screen covers the page: its work ends for good.
    void setCovered(bool covered);
    // Re-reads the contact and the requests.
    void refresh();
    // Once; a failed close may be tried again.
    SharedResult<void> close();

Q_SIGNALS:
    void changed();
    void leaveRequested();

private:
    using Work = std::function<QCoro::Task<void>()>;
    bool wanted() const { return !m_closed && !m_covered; }
    std::function<bool()> stillWanted(int generation);
    std::optional<AppInvitationQr> parsedLink() const;
    void runTask(Work work);
    QCoro::Task<void> runSteps(Work work, SharedResult<void> done);
    QCoro::Task<void> shareSteps();
    QCoro::Task<void> openShareHost(int generation);
    QCoro::Task<void> readSteps();
    QCoro::Task<void> joinSteps();
    QCoro::Task<void> pictureSteps(InvitationPictureSource source);
    QCoro::Task<void> retireOperation();
    QCoro::Task<void> closeSteps();
    QCoro::Task<void> leaveSteps();

    std::shared_ptr<AppInvitationPagePort> m_port;
    InvitationPictureReader m_pictures;
    std::shared_ptr<QrDecodeJob> m_scan;
    AppLocalizations m_texts;
    QString m_linkText;
    AppInvitationPagePort::Run m_operation;
    std::shared_ptr<AppSharingContent> m_content;
    std::optional<AppInvitationQr> m_ownLink;
    std::optional<PeerProfile> m_contact;
    std::vector<std::pair<std::string, std::string>> m_requests;
    QString m_notice;
    std::optional<SharedResult<void>> m_task;
    std::optional<SharedResult<void>> m_close;
    bool m_reading = false;
    bool m_busy = false;
    bool m_closed = false;
    bool m_covered = false;
    bool m_failed = false;
    bool m_invalid = false;
    bool m_leaving = false;
    int m_generation = 0;
    int m_closeAttempt = 0;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

// Shows the page as a route of the navigator, as one of its screens'
// coroutines (startScreen): once the route closed, the controller closes
// its work and then goes with its page. Ends with OperationCancelled, the
// controller going after the page's items, when the navigator goes first.
QCoro::Task<void> showAppInvitationPage(Navigator& navigator, std::unique_ptr<AppInvitationPageController> controller);

// Pushes the page over the registry's transport.
void openAppInvitationPage(AppServices& services);

}  // namespace ulvox
