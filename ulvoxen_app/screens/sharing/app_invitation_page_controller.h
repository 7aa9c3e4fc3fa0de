// The application invitation page: as soon as it opens it hosts an
// invitation on the local network and shows its first link as a QR code;
// it can switch to reading another device's link and joining it. One task
// runs at a time; every task raises the generation, so a result that
// arrives after a newer task, a covering screen or the close is dropped and
// what it opened is closed. The page shows the contact once one came
// through the invitation, and the pending requests meanwhile as pairing
// cards; a dialog one of them opens keeps the page wanted.
//
// What the hosted invitation hands a browser is the page's content: its
// package details, the parent screen's checksum and whether the browser
// client is offered show under the code while the content serves them.
//
// Closing ends the invitation and its content once, after the running
// task; a close that failed keeps the page with the failure shown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/app_invitations/transport_app_invitations.h"

namespace ulvox {

class AppServices;
class Navigator;
class AppSharingContent;
class PairingScope;
class PeerConnectionRequest;
class QrDecodeJob;
class WebAppSharingContent;

enum class InvitationPictureSource { camera, gallery };

// Reading an invitation from a picture: one picture picked as a file
// operation (its path, or none when cancelled or no camera exists), and the
// QR scan of that file. Absent members offer no picture reading; a source
// that is not offered has no button.
struct InvitationPictureReader {
    std::function<QCoro::Task<std::optional<QString>>(InvitationPictureSource source)> pick;
    std::function<std::shared_ptr<QrDecodeJob>(QString path)> scan;
    bool camera = true;
    bool gallery = true;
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
    // The pending connection requests that came through the run.
    virtual std::vector<std::shared_ptr<PeerConnectionRequest>> requests(const Run& operation) = 0;
    virtual void copy(const QString& text) = 0;
    // A short-lived snack bar.
    virtual void showShort(const QString& text) = 0;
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
    Q_PROPERTY(QVariantList requests READ requests NOTIFY changed)
    Q_PROPERTY(bool packageShown READ packageShown NOTIFY changed)
    Q_PROPERTY(QVariantList packageRows READ packageRows NOTIFY changed)
    Q_PROPERTY(QString packageTitle READ packageTitle NOTIFY changed)
    Q_PROPERTY(QString packageTrustHint READ packageTrustHint NOTIFY changed)
    Q_PROPERTY(QString parentChecksum READ parentChecksum NOTIFY changed)
    Q_PROPERTY(bool browserOffered READ browserOffered NOTIFY changed)
    Q_PROPERTY(bool readsPictures READ readsPictures NOTIFY changed)
    Q_PROPERTY(bool readsCamera READ readsCamera NOTIFY changed)
    Q_PROPERTY(bool readsGallery READ readsGallery NOTIFY changed)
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
    // Each request with the scope its card answers under.
    QVariantList requests() const;
    std::size_t requestCount() const { return m_requests.size(); }
    // The package of the content while it serves one: its rows (label,
    // value, left-to-right) in the order of the details.
    bool packageShown() const { return !m_packageRows.isEmpty(); }
    QVariantList packageRows() const { return m_packageRows; }
    QString packageTitle() const { return m_packageTitle; }
    QString packageTrustHint() const { return m_packageTrust; }
    // Empty without a parent screen file.
    QString parentChecksum() const { return m_parentChecksum; }
    bool browserOffered() const { return m_browserOffered; }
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
    // The content each hosting serves; by default what this build has.
    void setContentMaker(std::function<std::shared_ptr<WebAppSharingContent>()> maker);
    // Whether no talkie, monitor, recording or transfer holds the media.
    void setMediaIdle(std::function<bool()> idle) { m_mediaIdle = std::move(idle); }
    bool mediaIdle() const { return !m_mediaIdle || m_mediaIdle(); }
    // A dialog opened from the page (by a pairing card): while it is on
    // top, the page is still wanted.
    void rememberRoute(std::uint64_t route) { m_ownRoutes.insert(route); }
    bool ownsRoute(std::uint64_t route) const { return m_ownRoutes.count(route) != 0; }
    bool readsPictures() const { return m_pictures.pick && m_pictures.scan && (m_pictures.camera || m_pictures.gallery); }
    bool readsCamera() const { return readsPictures() && m_pictures.camera; }
    bool readsGallery() const { return readsPictures() && m_pictures.gallery; }
    // The item the navigator shows the page in, once it exists: the
    // picture picker's dialog opens over its window.
    void setPageView(std::shared_ptr<const QPointer<QObject>> view) { m_view = std::move(view); }
    QObject* pageView() const { return m_view ? m_view->data() : nullptr; }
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
    void rebuildRequests();
    void readContent();

    std::shared_ptr<AppInvitationPagePort> m_port;
    InvitationPictureReader m_pictures;
    std::shared_ptr<const QPointer<QObject>> m_view;
    std::shared_ptr<QrDecodeJob> m_scan;
    AppLocalizations m_texts;
    QString m_linkText;
    AppInvitationPagePort::Run m_operation;
    std::shared_ptr<WebAppSharingContent> m_content;
    std::function<std::shared_ptr<WebAppSharingContent>()> m_makeContent;
    std::function<bool()> m_mediaIdle;
    std::set<std::uint64_t> m_ownRoutes;
    QVariantList m_packageRows;
    QString m_packageTitle;
    QString m_packageTrust;
    QString m_parentChecksum;
    bool m_browserOffered = false;
    std::optional<AppInvitationQr> m_ownLink;
    std::optional<PeerProfile> m_contact;
    std::vector<std::shared_ptr<PeerConnectionRequest>> m_requests;
    std::map<const PeerConnectionRequest*, std::unique_ptr<PairingScope>> m_scopes;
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

// What this build serves to a browser for an invitation, in the texts'
// language: no package (this platform has no installed package to hand
// out), the browser client when the assets list it, the parent screen
// file when the assets hold it.
std::shared_ptr<WebAppSharingContent> appInvitationContent(const AppLocalizations& texts);

// No talkie room, running monitor, microphone in use or voice note in
// review in the registry.
bool appSharingMediaIdle(AppServices& services);

}  // namespace ulvox
