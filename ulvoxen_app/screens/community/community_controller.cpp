#include "ulvoxen_app/screens/community/community_controller.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDesktopServices>
#include <QUrl>
#include <QVariantMap>

#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

CommunityController::CommunityController(QObject* parent) : QObject(parent) {}

CommunityController::~CommunityController() = default;

void CommunityController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void CommunityController::attach(AppServices& services) {
    m_attached = true;
    m_policy = services.read<CommunityPolicyService>();
    if (services.contains<ContactAccessService>()) {
        m_contactAccess = services.read<ContactAccessService>();
        m_restrictedNotifier = m_contactAccess->restricted.addNotifier([this] { Q_EMIT changed(); });
    }
    if (services.contains<LoginController>()) m_login = services.read<LoginController>();
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    m_texts = graphTexts(services);
    Q_EMIT changed();
}

void CommunityController::setOnboarding(bool onboarding) {
    if (m_onboarding == onboarding) return;
    m_onboarding = onboarding;
    Q_EMIT changed();
}

bool CommunityController::showProgress() const {
    return m_onboarding && (!m_login || !m_login->isUserInfoComplete());
}

QString CommunityController::progressText() const { return m_texts ? m_texts->onboardingStep(2, 4) : QString(); }
QString CommunityController::title() const { return m_texts ? m_texts->communityTitle() : QString(); }

QVariantList CommunityController::principles() const {
    if (!m_texts) return {};
    const auto line = [](const char* icon, const QString& text) {
        return QVariantMap{{QStringLiteral("icon"), QString::fromLatin1(icon)}, {QStringLiteral("text"), text}};
    };
    const bool restricted = m_contactAccess && m_contactAccess->restricted.value();
    return {line("lock", m_texts->communityPrivateSummary()),
            restricted ? line("shield", m_texts->protectedModeDescription())
                       : line("people", m_texts->communityPublicSummary()),
            line("favorite", m_texts->communityRespectSummary())};
}

QString CommunityController::detailsTitle() const { return m_texts ? m_texts->communityDetailsTitle() : QString(); }
QString CommunityController::rules() const { return m_texts ? m_texts->communityRules() : QString(); }
QString CommunityController::legalText() const { return m_texts ? m_texts->legalDocumentsTitle() : QString(); }
QString CommunityController::contactText() const { return m_texts ? m_texts->communityContact() : QString(); }
QString CommunityController::acceptNotice() const { return m_texts ? m_texts->communityAcceptNotice() : QString(); }
QString CommunityController::agreeText() const { return m_texts ? m_texts->communityAgree() : QString(); }
// The back arrow's name is the toolkit's own text.
QString CommunityController::backText() const { return QCoreApplication::translate("QPlatformTheme", "Back"); }

void CommunityController::showError() {
    if (m_ui && m_texts) m_ui->message(std::string(), m_texts->error_generic().toStdString());
}

void CommunityController::agree() {
    if (m_busy || !m_policy) return;
    m_busy = true;
    Q_EMIT changed();
    const auto policy = m_policy;
    m_tasks.start([this, policy]() -> QCoro::Task<void> {
        bool failed = false;
        try {
            auto agreeing = withCancellation(m_tasks.token(), policy->agree());
            co_await std::move(agreeing);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) showError();
        m_busy = false;
        Q_EMIT changed();
    }, "community agreement");
}

void CommunityController::contact() {
    QUrl address;
    address.setScheme(QStringLiteral("mailto"));
    address.setPath(contactAddress());
    if (!QDesktopServices::openUrl(address)) showError();
}

void CommunityController::openLegal() {
    // FIXME: the legal documents page is not built yet; until it is, the
    // button says that nothing could be opened.
    showError();
}

}  // namespace ulvox
