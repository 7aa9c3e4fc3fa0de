/*
 * Drives the report dialog from the chosen content to the recorded report. The services come from
 * the app graph, the content and the hide-author choice from the dialog, and submit() snapshots
 * them before its task starts. The task records the report with the policy service first, flags
 * public content through the area transport second, and only then offers "Show again" and signals
 * done(). m_busy spans that sequence and locks the content and the choice meanwhile.
 */
#include "ulvoxen_app/screens/area/content_report_controller.h"

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/notice_board_controller.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {

namespace {

// A missing key yields an empty string, not an error.
std::string text(const QVariantMap& map, const char* key) { return map.value(QLatin1String(key)).toString().toStdString(); }

// Both parameters are taken by value, so the coroutine itself keeps the service and the id alive
// until unhide finishes.
QCoro::Task<void> showAgain(std::shared_ptr<CommunityPolicyService> policy, std::string id) {
    co_await policy->unhide(std::move(id));
}

}  // namespace

ContentReportController::ContentReportController(QObject* parent) : QObject(parent) {}
ContentReportController::~ContentReportController() = default;

void ContentReportController::componentComplete() {
    // An explicit attach() made earlier wins over the lookup in the graph.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void ContentReportController::attach(AppServices& services) {
    m_attached = true;
    // Each service is optional. Without the policy submit() does nothing, without the area
    // transport the nearby flag is skipped, and without the interface no message or note appears.
    if (services.contains<AreaScreensTransport>()) m_area = services.read<AreaScreensTransport>();
    if (services.contains<CommunityPolicyService>()) m_policy = services.read<CommunityPolicyService>();
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    m_texts = graphTexts(services);
    Q_EMIT changed();
}

void ContentReportController::setContent(const QVariantMap& content) {
    if (m_busy) return;
    m_content = content;
    Q_EMIT changed();
}

void ContentReportController::setBoard(NoticeBoardController* board) {
    m_board = board;
    // Remembered apart from the pointer, which turns null when the board is destroyed. submit()
    // then still sees a notice report and refuses it, instead of reporting it as an ordinary post.
    m_boardGiven = board != nullptr;
    Q_EMIT changed();
}

void ContentReportController::setHideAuthor(bool hide) {
    if (m_busy || m_hideAuthor == hide) return;
    m_hideAuthor = hide;
    Q_EMIT changed();
}

// Everything but a profile shows its text, including content whose kind is not set yet.
bool ContentReportController::showText() const { return m_content.value(QStringLiteral("kind")).toString() != QLatin1String("profile"); }

QString ContentReportController::noticeText() const {
    if (!m_texts) return {};
    // Notices get the public wording too, because the board sends them with kind "area".
    return m_content.value(QStringLiteral("kind")).toString() == QLatin1String("area") ? m_texts->communityPublicReportNotice()
                                                             : m_texts->communityReportNotice();
}

QVariantMap ContentReportController::texts() const {
    if (!m_texts) return {};
    const AppLocalizations& t = *m_texts;
    return {{QStringLiteral("title"), t.communityReport()},
            {QStringLiteral("hideAuthor"), t.communityHideAuthor()},
            {QStringLiteral("anonymousHint"), t.anonymousBlockHint()},
            {QStringLiteral("cancel"), t.cancel()},
            {QStringLiteral("report"), t.communityReport()}};
}

void ContentReportController::submit() {
    if (m_busy || !m_policy || !m_texts) return;
    // Either sign is enough: the content's own mark or a board that was set at some time.
    const bool notice = m_content.value(QStringLiteral("notice")).toBool() || m_boardGiven;
    // A notice is reported only from the board it was chosen on.
    std::function<bool()> current = [] { return true; };
    if (notice) {
        if (!m_board) return;
        // Ties the report to the board's present activation and to the right to read notices. The
        // same predicate is asked again after each wait below.
        current = [board = m_board->capture(), area = m_area] { return board() && area && area->canReadAreaNotices(); };
        if (!current()) return;
    }
    ReportedContent reported;
    reported.id = text(m_content, "id");
    reported.text = text(m_content, "text");
    reported.author.id = text(m_content, "authorAlias");
    reported.author.name = text(m_content, "authorName");
    const std::string kind = text(m_content, "kind");
    std::optional<std::string> mute;
    // Without the tick the value stays empty, which differs from muting an empty id.
    if (m_hideAuthor) mute = text(m_content, "authorId");
    m_busy = true;
    Q_EMIT changed();
    const SharedResult<void> reporting = m_policy->report(reported, kind, mute);
    const auto area = m_area;
    m_tasks.start([this, reporting, area, notice, current, id = reported.id, kind]() -> QCoro::Task<void> {
        bool failed = false;
        try {
            auto waiting = reporting.wait(m_tasks.token());
            co_await waiting;
        } catch (const OperationCancelled&) {
            // Cancellation leaves the coroutine here, so the lines below neither touch the
            // dialog's state nor show it as a failed report.
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        if (!failed && area) {
            // The flag is shared nearby; its failure is no failure of the report.
            if (!notice && kind == "area") {
                // A separate task, so that the dialog can finish while the flag is still on its
                // way.
                m_tasks.start([this, area, id]() -> QCoro::Task<void> {
                    try {
                        auto flagging = withCancellation(m_tasks.token(), area->flagArea(id));
                        co_await std::move(flagging);
                    } catch (const OperationCancelled&) {
                        throw;
                    } catch (const std::exception&) {
                    }
                }, "area flag");
            } else if (notice && current()) {
                // A notice's flag is awaited here, so busy lasts until it ends. The predicate goes
                // along so that the transport can ask it too.
                try {
                    auto flagging = withCancellation(m_tasks.token(), area->flagAreaNotice(id, current));
                    co_await std::move(flagging);
                } catch (const OperationCancelled&) {
                    throw;
                } catch (const std::exception&) {
                }
            }
        }
        // Released before the outcome is examined, so after a failure the dialog accepts another
        // attempt.
        m_busy = false;
        Q_EMIT changed();
        if (failed) {
            if (m_ui) m_ui->message(std::string(), m_texts->error_generic().toStdString());
            co_return;
        }
        if (notice && !current()) co_return;
        // The note is put up before done() closes the dialog.
        offerShowAgain(id);
        Q_EMIT done();
    }, "content report");
}

void ContentReportController::offerShowAgain(const std::string& id) {
    if (!m_ui || !m_ui->root() || !m_policy || !m_texts) return;
    ScreensRoot& root = screensRootOf(*m_ui);
    // Neither reference keeps its target alive: if the navigator or the policy is gone when the
    // note is pressed, the action does nothing.
    const QPointer<Navigator> navigator(&root.navigator());
    const std::weak_ptr<CommunityPolicyService> weakPolicy = m_policy;
    // The note outlives the dialog: its action runs on the navigator. It
    // brings back the content only, not the author's mute nor the flag
    // already shared.
    root.messenger().showWithAction(
        m_texts->communityReportQueued(), m_texts->communityShowAgain(), [navigator, weakPolicy, id](bool byAction) {
            const auto policy = weakPolicy.lock();
            if (!byAction || !navigator || !policy) return;
            // Its failure is logged by the navigator, and nothing else.
            navigator->startScreen([policy, id] { return showAgain(policy, id); }, "reported content shown again");
        });
}

}  // namespace ulvox
