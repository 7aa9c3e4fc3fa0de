/*
 * Shows the parts of a planned text and lets a tap send them or close the page.
 * showBitchatTextPreview() pushes the page, attaches its route to the screen and waits for that
 * route to close; the value passed to removeRoute(), true after a send and false on cancel, is
 * what it returns. Both taps go through live(), which needs the page on the surface and an
 * unchanged generation. Lifecycle and navigator signals update that state, and detach() ends it
 * for good.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_text_preview_screen.h"

#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/nickname_format.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {

BitchatTextPreviewScreen::BitchatTextPreviewScreen(AppServices& services, Navigator& navigator,
                                                   bitchat::BitchatTextPlan plan, BitchatTextPreviewActions actions,
                                                   AppLifecycleBinding* lifecycle, QObject* parent)
    : QObject(parent),
      m_navigator(&navigator),
      m_plan(std::move(plan)),
      m_actions(std::move(actions)),
      m_texts(graphTexts(services)),
      m_lifecycle(lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance()) {
    // The signal brings only later changes, so the present state is read here first.
    m_lifecycleState = m_lifecycle->state();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_lifecycleState = state;
        // Each report of a state other than resumed raises the generation; the return to resumed
        // does not. From 0, inactive then paused gives 2, and resumed leaves it at 2, so buttons
        // rebuilt under 2 act while one built under 0 stays dead.
        if (state != AppLifecycleState::resumed) raise();
        Q_EMIT changed();
    });
    connect(&navigator, &Navigator::depthChanged, this, &BitchatTextPreviewScreen::routeChanged);
    connect(&navigator, &Navigator::coveredChanged, this, [this](quint64 id, bool) {
        // The signal names whichever route was covered or uncovered, so other ids are ignored. The
        // flag is not needed, because routeChanged() asks the navigator itself.
        if (m_route && *m_route == id) routeChanged();
    });
}

BitchatTextPreviewScreen::~BitchatTextPreviewScreen() { detach(); }

void BitchatTextPreviewScreen::attach(std::uint64_t route) {
    m_route = route;
    m_routeCurrent = m_navigator && m_navigator->isCurrent(route);
    Q_EMIT changed();
}

void BitchatTextPreviewScreen::detach() {
    if (m_detached) return;
    m_detached = true;
    raise();
    // The null arguments match every signal and slot between the sender and this screen. The
    // QPointer test skips a sender that is already destroyed.
    if (m_lifecycle) disconnect(m_lifecycle, nullptr, this, nullptr);
    if (m_navigator) disconnect(m_navigator, nullptr, this, nullptr);
    m_routeCurrent = false;
}

void BitchatTextPreviewScreen::routeChanged() {
    const bool current = !m_detached && m_route && m_navigator && m_navigator->isCurrent(*m_route);
    // Only the step from current to not current raises the generation, so a depth change that
    // leaves this page on top keeps its buttons valid.
    if (m_routeCurrent && !current) raise();
    m_routeCurrent = current;
    Q_EMIT changed();
}

void BitchatTextPreviewScreen::raise() { ++m_generation; }

bool BitchatTextPreviewScreen::surfaceCurrent() const {
    if (m_detached || !m_routeCurrent) return false;
    // A state not yet reported counts as resumed; otherwise the buttons would stay dead until the
    // first report.
    return !m_lifecycleState || *m_lifecycleState == AppLifecycleState::resumed;
}

bool BitchatTextPreviewScreen::live(int builtUnder) const {
    return surfaceCurrent() && builtUnder == m_generation;
}

QStringList BitchatTextPreviewScreen::parts() const {
    QStringList texts;
    for (const bitchat::BitchatTextPart& part : m_plan.parts()) texts.append(QString::fromStdString(part.text));
    return texts;
}

QVariantList BitchatTextPreviewScreen::rightToLeft() const {
    QVariantList sides;
    for (const bitchat::BitchatTextPart& part : m_plan.parts()) {
        // One flag for each part, in the order of parts(), so the same index serves both lists.
        sides.append(nicknameIsRightToLeft(QString::fromStdString(part.text)));
    }
    return sides;
}

// Text made only of whitespace, such as two spaces and a line break, counts as blank, and send()
// then refuses it.
bool BitchatTextPreviewScreen::blank() const { return QString::fromStdString(m_plan.text()).trimmed().isEmpty(); }

void BitchatTextPreviewScreen::send(int builtUnder) {
    if (m_sending || blank() || !live(builtUnder)) return;
    m_tasks.start([this, builtUnder]() { return runSend(builtUnder); });
}

QCoro::Task<void> BitchatTextPreviewScreen::runSend(int builtUnder) {
    m_sending = true;
    Q_EMIT changed();
    std::exception_ptr failure;
    bool ran = false;
    try {
        // The opener's check comes before live(), so a page that lost the surface during that
        // check still does not send. A missing canSend counts as a refusal.
        if (m_actions.canSend && m_actions.canSend() && live(builtUnder) && m_actions.send) {
            ran = true;
            // The opener's send goes on if this page goes first; the wait
            // ends with the page.
            const auto sending = SharedResult<void>::fromTask(m_actions.send(m_plan));
            auto waiting = sending.wait(m_tasks.token());
            co_await std::move(waiting);
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // The failure is held back so that the sending flag is cleared and announced before it
        // goes on to the task owner. The page stays open, and the text can be sent again.
        failure = std::current_exception();
    }
    m_sending = false;
    Q_EMIT changed();
    if (failure) std::rethrow_exception(failure);
    // When the checks refused the send, `ran` is still false and the page stays open.
    if (ran) {
        m_sent = true;
        // The parts left: the page goes back to the opener.
        if (m_route && m_navigator && m_navigator->contains(*m_route)) m_navigator->removeRoute(*m_route, true);
    }
}

void BitchatTextPreviewScreen::cancel(int builtUnder) {
    // A running send does not block cancel: m_sending is not looked at here.
    if (!live(builtUnder) || !m_route || !m_navigator) return;
    m_navigator->removeRoute(*m_route, false);
}

QCoro::Task<bool> showBitchatTextPreview(AppServices& services, bitchat::BitchatTextPlan plan,
                                         BitchatTextPreviewActions actions) {
    if (!services.contains<AppUi>()) co_return false;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    if (ui->root() == nullptr || !ui->root()->isMounted()) co_return false;
    Navigator& navigator = screensRootOf(*ui).navigator();
    // The page below gets only a bare pointer to this object. The unique_ptr owns it, so if the
    // push fails the screen is destroyed on return.
    auto screen = std::make_unique<BitchatTextPreviewScreen>(services, navigator, std::move(plan), std::move(actions));
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBitchatTextPreviewPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(screen.get())}});
    if (!pushed) co_return false;
    // The route id exists only after the push; until this call the screen is not current and taps
    // do nothing.
    screen->attach(pushed->id);
    auto closing = navigator.routeClosed(*pushed, screen);
    const QVariant result = co_await closing;
    // A route closed without a value gives an invalid QVariant, which reads as false, so it counts
    // as not sent.
    co_return result.toBool();
}

}  // namespace ulvox
