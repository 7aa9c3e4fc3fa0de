/*
 * Turns a pairing request into the strings, code lines and layout figures that a QML page binds
 * to, and a contact's identity state into a small badge. componentComplete attaches either
 * controller to the app's services unless a direct attach came first. The getters compute their
 * values on each read, so emitting a change signal is all that new texts, a new request or a new
 * identity fact needs. A missing request or missing texts give empty strings rather than errors.
 * confirm and explainVerification are the parts that wait on other work, and the page may go away
 * during either wait.
 */
#include "ulvoxen_app/screens/people/verification_controller.h"

#include <algorithm>

#include <QCoroTask>
#include <QFontMetricsF>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/people/pairing_card_rules.h"
#include "ulvoxen_app/screens/people/verification_layout.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

VerificationController::VerificationController(QObject* parent) : QObject(parent) {}

VerificationController::~VerificationController() = default;

void VerificationController::componentComplete() {
    // A direct attach before completion wins; without this check the graph's services would
    // replace what it set.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void VerificationController::attach(AppServices& services) {
    m_attached = true;
    if (services.contains<AppUi>()) {
        m_ui = services.read<AppUi>();
        // The route is read once, so attach has to run while this page is the current route.
        // leave() later names this stored route, not whichever one is current by then. Without a
        // root, m_route stays empty and leave() does nothing.
        if (m_ui->root()) m_route = screensRootOf(*m_ui).navigator().currentRoute();
    }
    setTexts(graphTexts(services));
}

void VerificationController::leave() {
    if (m_ui && m_ui->root() && m_route) screensRootOf(*m_ui).navigator().popRoute(*m_route);
}

void VerificationController::setTexts(AppLocalizations texts) {
    m_texts = std::move(texts);
    Q_EMIT changed();
}

void VerificationController::setRequestObject(QObject* request) {
    auto* typed = qobject_cast<PeerConnectionRequest*>(request);
    // Cut the old request's signal before the pointer changes, or a replaced request would go on
    // raising busyChanged here.
    QObject::disconnect(m_busy);
    // QML hands over a bare QObject pointer; weak_from_this turns it into shared ownership. Null,
    // an object of another type, or a request that no shared_ptr owns gives null, and title,
    // explanation and code are then empty.
    m_request = typed ? typed->weak_from_this().lock() : nullptr;
    if (m_request) {
        m_busy = connect(m_request.get(), &PeerConnectionRequest::busyChanged, this,
                         &VerificationController::busyChanged);
    }
    Q_EMIT changed();
    // The busy property listens to busyChanged alone, so changed() would not make QML read it
    // again for the new request.
    Q_EMIT busyChanged();
}

QString VerificationController::title() const {
    if (!m_request || !m_texts) return {};
    return m_texts->verifyPersonTitle(QString::fromStdString(isolatedNickname(m_request->name())));
}

QString VerificationController::explanation() const {
    if (!m_request || !m_texts) return {};
    // In person wins over legacyPeer: with both set, the compare hint stands alone.
    if (m_request->fields().inPerson) return m_texts->inPersonCompareHint();
    const QString hint = m_texts->verifyPersonHint(QString::fromStdString(isolatedNickname(m_request->name())));
    if (m_request->fields().legacyPeer) return m_texts->legacyPairingHint() + QStringLiteral("\n\n") + hint;
    return hint;
}

QString VerificationController::code() const {
    return m_request ? QString::fromStdString(m_request->code()) : QString();
}

QString VerificationController::spokenCode() const { return verificationSpokenLabel(code()); }

QString VerificationController::matchLabel() const { return m_texts ? m_texts->verificationMatch() : QString(); }

QString VerificationController::differLabel() const { return m_texts ? m_texts->verificationMismatch() : QString(); }

QStringList VerificationController::codeLines(double width, double textScale) const {
    const QFontMetricsF metrics(verificationCodeFont(textScale));
    return verificationCodeLines(code(), width,
                                 [&metrics](const QString& line) { return metrics.horizontalAdvance(line); });
}

QVariantMap VerificationController::layout(double width, double height, double textScale) const {
    const QFont labelFont = labelLargeFont(textScale);
    // A negative height stands for unbounded: -1 becomes nullopt, and the page then does not
    // scroll.
    const std::optional<double> maxHeight = height < 0 ? std::nullopt : std::optional<double>(height);
    // The answers get 32 less than the body's width. At 360, a stacked button is measured at 328
    // and a side-by-side one at (328 - 8) / 2 = 160.
    const VerificationActionsMeasure answers = measureVerificationActions(
        {matchLabel(), differLabel()}, width - 32, maxHeight,
        [&labelFont](const QString& label, double at) { return verificationButtonHeight(labelFont, label, at); });
    const bool scrolling =
        verificationPageScrolls(maxHeight, answers.height, verificationMinimumViewport(verificationCodeFont(textScale)));
    return {{QStringLiteral("scrolling"), scrolling},
            {QStringLiteral("sideBySide"), answers.sideBySide && !scrolling},
            {QStringLiteral("answersHeight"), answers.height}};
}

void VerificationController::confirm() {
    // This copy keeps the request alive through the wait, even if the page is given another
    // request meanwhile. A call while the request is busy is dropped.
    const auto request = m_request;
    if (!request || request->busy()) return;
    // The confirmation runs on when the page goes; only this wait ends.
    m_tasks.start(
        [request, owner = m_tasks.token()]() -> QCoro::Task<void> {
            auto confirming = withCancellation(owner, request->confirmVerification());
            co_await confirming;
        },
        "verification confirm");
}

VerificationBadge verificationBadge(bool knownIdentity, bool verified, bool requested, const AppLocalizations& texts) {
    if (!knownIdentity) return {};
    VerificationBadge badge;
    badge.shown = true;
    badge.verifiedShield = verified;
    // A request under way takes over the text but not the shield: with verified and requested both
    // true, the badge reads verificationSent beside the verified shield.
    badge.text = requested ? texts.verificationSent() : verified ? texts.verifiedContact() : texts.unverifiedContact();
    return badge;
}

VerificationStatusController::VerificationStatusController(QObject* parent) : QObject(parent) {}

VerificationStatusController::~VerificationStatusController() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

void VerificationStatusController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void VerificationStatusController::attach(AppServices& services) {
    const AppLocalizations texts = graphTexts(services);
    if (!services.contains<PeopleScreensTransport>()) {
        // Without the people transport each contact reads as unknown, so the badge stays hidden.
        attach([](const std::string&) { return Facts{}; }, texts);
        return;
    }
    const auto transport = services.read<PeopleScreensTransport>();
    auto& requests = transport->pairing().requests();
    // The notifiers are kept in members because a QPropertyNotifier ends its subscription when it
    // is destroyed. If one fires before the reader below is set, badge() still returns an empty
    // badge.
    m_notifier = requests.verificationsUnderWay.addNotifier([this] { refresh(); });
    ContactState& state = transport->contactState();
    m_knownNotifier = state.knownIdentities.addNotifier([this] { refresh(); });
    m_verifiedNotifier = state.verifiedIdentities.addNotifier([this] { refresh(); });
    m_connections.push_back(connect(&transport->directSessions(),
                                    &transport::TransportDirectSessions::contactRevisionChanged, this,
                                    &VerificationStatusController::refresh));
    // The reader shares ownership of the transport and asks it again on each call, so refresh()
    // carries no data and just makes QML read the properties anew.
    attach(
        [transport](const std::string& id) {
            Facts facts;
            facts.knownIdentity = transport->contactBook().hasKnownIdentity(id);
            facts.verified = transport->contactBook().hasVerifiedIdentity(id);
            // Held in a local so that begin and end below belong to the same list.
            const auto under = transport->pairing().requests().verificationsUnderWay.value();
            facts.requested = std::find(under.begin(), under.end(), id) != under.end();
            return facts;
        },
        texts);
}

void VerificationStatusController::attach(std::function<Facts(const std::string&)> read, AppLocalizations texts) {
    m_attached = true;
    m_read = std::move(read);
    m_texts = std::move(texts);
    Q_EMIT changed();
}

VerificationBadge VerificationStatusController::badge() const {
    // Runs once for each getter, so reading shown, text and verifiedShield fetches the facts three
    // times. The reader should stay cheap.
    if (!m_read || !m_texts || m_deviceId.isEmpty()) return {};
    const Facts facts = m_read(m_deviceId.toStdString());
    return verificationBadge(facts.knownIdentity, facts.verified, facts.requested, *m_texts);
}

QCoro::Task<void> explainVerification(AppUi& ui, AppLocalizations texts, VerificationRequestPorts ports,
                                      std::string contactId, std::function<bool()> mounted) {
    // An unset secureReady counts as not ready, while an unset requested counts as nothing under
    // way. requestVerification and mounted are called without a check, so the caller must set
    // both.
    if (!ports.secureReady || !ports.secureReady(contactId)) co_return;
    if (ports.requested && ports.requested(contactId)) co_return;
    auto asked = showAlertDialogBox(ui, texts.verifyDevice(), texts.pairingInstructions(),
                                    {AlertAction{QStringLiteral("cancel"), texts.cancel()},
                                     AlertAction{QStringLiteral("verify"), texts.verifyDevice(), QStringLiteral("filled")}});
    const std::optional<QString> answer = co_await asked;
    // An empty answer differs from "verify" and ends here just as a cancel does. mounted() is
    // asked after each wait, since the screen can go while this coroutine is suspended.
    if (answer != QStringLiteral("verify") || !mounted()) co_return;
    bool failed = false;
    try {
        auto requesting = ports.requestVerification(contactId);
        co_await requesting;
    } catch (...) {
        qCWarning(lcAsync, "Verification request failed: %s", describeException(std::current_exception()).c_str());
        failed = true;
    }
    // A failure after the screen has gone is logged above but not shown.
    if (failed && mounted()) ui.message(std::string(), texts.contactUnavailable().toStdString());
}

}  // namespace ulvox
