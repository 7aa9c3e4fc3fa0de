/*
 * Two controllers work together here. The board turns the transport's visible notices into rows,
 * and runs withdraw, mute and block through a single confirmation; the editor composes a notice
 * and publishes it through the board's transport. Both rely on capture(), a predicate that holds
 * only during the board activation in which it was taken, so that work begun on an earlier visit
 * cannot finish as if it belonged to the present one. refresh() rebuilds the whole list, which
 * lets the timer and the watchers call it without saying what changed. Services must be attached
 * before rows or texts appear.
 */
#include "ulvoxen_app/screens/area/notice_board_controller.h"

#include <QCoroTask>
#include <QDateTime>
#include <QLocale>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

namespace {

QString noticeQ(const std::string& text) { return QString::fromStdString(text); }
// Wraps the name in Unicode's first-strong isolate and its closing mark, so a right-to-left name
// does not reorder the text around it.
QString noticeIsolated(const QString& name) { return QChar(0x2068) + name + QChar(0x2069); }

}  // namespace

NoticeBoardController::NoticeBoardController(QObject* parent) : QObject(parent) {
    // Only the interval is set here; setActive() starts and stops the timer.
    m_refresh.setInterval(kRefreshIntervalMs);
    connect(&m_refresh, &QTimer::timeout, this, &NoticeBoardController::refresh);
}

NoticeBoardController::~NoticeBoardController() = default;

void NoticeBoardController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void NoticeBoardController::attach(AppServices& services) {
    m_attached = true;
    if (services.contains<AreaScreensTransport>()) m_area = services.read<AreaScreensTransport>();
    if (services.contains<CommunityPolicyService>()) m_policy = services.read<CommunityPolicyService>();
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    m_texts = graphTexts(services);
    if (m_policy) {
        // Hiding or muting happens outside this controller, for example in the report dialog, so
        // the rows follow the policy's own values.
        m_hiddenNotifier = m_policy->hiddenContent.addNotifier([this] { refresh(); });
        m_mutedNotifier = m_policy->mutedAuthors.addNotifier([this] { refresh(); });
    }
    // Who may read and publish follows the contact policy and the visibility.
    if (services.contains<ContactAccessService>()) {
        m_restrictedNotifier = services.read<ContactAccessService>()->restricted.addNotifier([this] { refresh(); });
    }
    if (services.contains<LoginController>()) {
        m_discoverableNotifier = services.read<LoginController>()->discoverable.addNotifier([this] { refresh(); });
    }
    // The transport raises the area's changes from inside them: one read
    // afterwards.
    if (m_area) {
        m_areaWatch = m_area->watchArea([this] {
            // Several changes before the event loop turns give one refresh: the first queues it,
            // the others return here.
            if (m_refreshScheduled) return;
            m_refreshScheduled = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Cleared before the refresh, so a change raised while it runs queues another
                    // one instead of being lost.
                    m_refreshScheduled = false;
                    refresh();
                },
                Qt::QueuedConnection);
        });
    }
    refresh();
    // The texts arrived with the services.
    Q_EMIT changed();
}

void NoticeBoardController::setActive(bool active) {
    if (m_active == active) return;
    // Leaving the board drops the token, which ends the predicates taken so far. A later return
    // does not revive them, because they still look for the old token.
    if (m_active) m_activation = std::make_shared<int>(0);
    m_active = active;
    Q_EMIT changed();
    if (m_active) {
        m_refresh.start();
    } else {
        m_refresh.stop();
    }
    // Also needed when the board is left: an inactive board produces no rows, so this empties the
    // list.
    refresh();
}

// Returns a check to be asked later and repeatedly. It is true while this controller exists, is
// active, is still in the same activation and the interface, if there is one, has visible content.
std::function<bool()> NoticeBoardController::capture() const {
    QPointer<const NoticeBoardController> self(this);
    // Held weakly so that the predicate does not itself keep an ended activation alive.
    std::weak_ptr<int> token = m_activation;
    const std::shared_ptr<AppUi> ui = m_ui;
    return [self, token, ui] {
        if (!self || !self->m_active) return false;
        const std::shared_ptr<int> held = token.lock();
        if (!held || held != self->m_activation) return false;
        return !ui || ui->hasVisibleContent();
    };
}

// Takes a predicate and asks it at once, so this covers the present moment only; work that waits
// has to keep the predicate instead.
bool NoticeBoardController::eligible() const { return capture()() && m_area && m_area->canReadAreaNotices(); }

// Unlike eligible(), this does not ask whether the interface is visible, so the button does not
// come and go with that.
bool NoticeBoardController::showNewButton() const { return m_active && m_area && m_area->canReadAreaNotices(); }
bool NoticeBoardController::newEnabled() const { return showNewButton() && m_area->canPublishAreaNotice(); }
// The counterpart of newEnabled(): while the button shows, either it is enabled or this hint
// explains why not. The call on m_area is reached only after showNewButton() has found it set.
bool NoticeBoardController::showInvisibleHint() const { return showNewButton() && !m_area->canPublishAreaNotice(); }

QVariantMap NoticeBoardController::texts() const {
    if (!m_texts) return {};
    const AppLocalizations& t = *m_texts;
    return {{QStringLiteral("newNotice"), t.noticeNew()},       {QStringLiteral("invisible"), t.areaInvisible()},
            {QStringLiteral("empty"), t.noticeEmpty()},         {QStringLiteral("actions"), t.messageActions()},
            {QStringLiteral("flagged"), t.communityFlagged()},  {QStringLiteral("showAgain"), t.communityShowAgain()},
            {QStringLiteral("urgent"), t.noticeUrgent()},       {QStringLiteral("cancel"), t.cancel()},
            {QStringLiteral("error"), t.error_generic()}};
}

QString NoticeBoardController::categoryLabel(const AppLocalizations& texts, NoticeCategory category) {
    switch (category) {
    case NoticeCategory::help: return texts.noticeCategoryHelp();
    case NoticeCategory::lostAndFound: return texts.noticeCategoryLost();
    case NoticeCategory::information: return texts.noticeCategoryInfo();
    case NoticeCategory::event: return texts.noticeCategoryEvent();
    }
    // Reached only by a value outside the four categories, which gets an empty label.
    return {};
}

void NoticeBoardController::note(const QString& text) const {
    if (m_ui) m_ui->message(std::string(), text.toStdString());
}

// Searches what the transport lists now, so an id taken from an older row may find nothing. Hidden
// notices are still found, since the policy is not consulted here.
std::optional<AreaNotice> NoticeBoardController::noticeOf(const std::string& id) const {
    if (!m_area) return std::nullopt;
    for (AreaNotice& notice : m_area->visibleAreaNotices()) {
        if (notice.id == id) return std::move(notice);
    }
    return std::nullopt;
}

void NoticeBoardController::refresh() {
    QVector<QVariantMap> rows;
    // Without activity, transport, texts or the right to read, the list stays empty and replaces
    // whatever was shown before.
    if (m_active && m_area && m_texts && m_area->canReadAreaNotices()) {
        const AppLocalizations& t = *m_texts;
        const QLocale locale;
        for (const AreaNotice& notice : m_area->visibleAreaNotices()) {
            if (m_policy && m_policy->isHidden(notice.id)) continue;
            const bool flagged = m_area->isAreaNoticeFlagged(notice);
            auto revealed = m_revealed.find(notice.id);
            // A reveal holds only for the flag state it was made in. Revealed while flagged, a
            // notice that is seen unflagged loses its entry, and a new flag then collapses it
            // again.
            if (revealed != m_revealed.end() && revealed->second != flagged) {
                m_revealed.erase(revealed);
                // The erased iterator is invalid, and the "collapsed" value below still compares
                // it.
                revealed = m_revealed.end();
            }
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(notice.deadline.time_since_epoch()).count();
            // The deadline is shown in the device's own time zone.
            const QDateTime deadline = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
            QVariantList menu;
            const auto entry = [&menu](const char* key, const QString& label) {
                menu.push_back(QVariantMap{{QStringLiteral("key"), QString::fromLatin1(key)},
                                           {QStringLiteral("label"), label}});
            };
            // The keys are the action names act() compares, so both places have to change
            // together.
            if (notice.own) {
                entry("withdraw", t.noticeWithdraw());
            } else {
                entry("report", t.communityReport());
                entry("mute", t.communityMute());
                entry("block", t.block_user());
            }
            const std::optional<NoticeCategory> category = notice.content.category();
            rows.push_back({
                {QStringLiteral("id"), noticeQ(notice.id)},
                {QStringLiteral("author"), noticeQ(notice.author.name)},
                {QStringLiteral("own"), notice.own},
                {QStringLiteral("flagged"), flagged},
                {QStringLiteral("collapsed"), flagged && revealed == m_revealed.end()},
                {QStringLiteral("urgent"), notice.content.urgent},
                {QStringLiteral("category"), category ? categoryLabel(t, *category) : QString()},
                {QStringLiteral("title"), noticeQ(notice.content.title)},
                {QStringLiteral("text"), noticeQ(notice.content.text)},
                {QStringLiteral("expires"), t.noticeExpires(locale.toString(deadline.date(), QLocale::ShortFormat),
                                                            locale.toString(deadline.time(), QLocale::ShortFormat))},
                {QStringLiteral("menu"), menu},
            });
        }
    }
    const bool rowsChanged = m_notices.replace(rows);
    const bool readable = showNewButton();
    const bool publishable = newEnabled();
    // The periodic refresh stays silent unless the rows or one of the two permissions differ from
    // what was last announced.
    if (rowsChanged || readable != m_shownReadable || publishable != m_shownPublishable) {
        m_shownReadable = readable;
        m_shownPublishable = publishable;
        Q_EMIT changed();
    }
}

void NoticeBoardController::showAgain(const QString& noticeId) {
    const std::optional<AreaNotice> notice = noticeOf(noticeId.toStdString());
    if (!notice || !m_area) return;
    // Stores the flag state along with the reveal, for refresh() to compare. A notice revealed
    // with false collapses as soon as it is flagged.
    m_revealed[notice->id] = m_area->isAreaNoticeFlagged(*notice);
    refresh();
}

void NoticeBoardController::act(const QString& noticeId, const QString& action) {
    // One confirmation at a time: while one is open, further actions are ignored, reports
    // included.
    if (!eligible() || !m_texts || m_confirm) return;
    const std::optional<AreaNotice> notice = noticeOf(noticeId.toStdString());
    if (!notice) return;
    const AppLocalizations& t = *m_texts;
    const std::string alias = notice->author.id;
    const std::string authorId = m_area->areaAuthorId(alias);
    // An id equal to the alias means that no other identity is known for the author; the
    // confirmation then shows the anonymous hint in place of a name.
    const bool anonymous = authorId == alias;
    const QString who = anonymous ? t.anonymousBlockHint() : noticeIsolated(noticeQ(notice->author.name));
    if (action == QLatin1String("report")) {
        // A report needs no confirmation here, as its own dialog asks. The "notice" mark makes
        // that dialog demand a current board.
        Q_EMIT reportRequested({{QStringLiteral("id"), noticeQ(notice->id)},
                                {QStringLiteral("text"), noticeQ(notice->content.title + "\n" + notice->content.text)},
                                {QStringLiteral("authorName"), noticeQ(notice->author.name)},
                                {QStringLiteral("authorAlias"), noticeQ(alias)},
                                {QStringLiteral("authorId"), noticeQ(authorId)},
                                {QStringLiteral("anonymous"), anonymous},
                                {QStringLiteral("kind"), QStringLiteral("area")},
                                {QStringLiteral("notice"), true}});
        return;
    }
    Confirmation confirmation;
    // Fixed when the confirmation opens: if the board is left and opened again, this stays false
    // and apply() does nothing.
    confirmation.current = [this, board = capture()] { return board() && m_area && m_area->canReadAreaNotices(); };
    const auto area = m_area;
    const auto policy = m_policy;
    if (action == QLatin1String("withdraw")) {
        // The menu offers this for own notices only, and the rule is checked again because the
        // action arrives as a plain string.
        if (!notice->own) return;
        confirmation.title = t.noticeWithdraw();
        confirmation.message = t.noticeWithdrawHint();
        confirmation.label = t.noticeWithdraw();
        confirmation.done = t.noticeWithdrawn();
        // The withdrawal alone hands the guard on to the transport; mute and block below ignore
        // theirs.
        confirmation.action = [area, id = notice->id](std::function<bool()> guard) -> QCoro::Task<void> {
            auto withdrawing = area->withdrawAreaNotice(id, std::move(guard));
            co_await std::move(withdrawing);
        };
    } else if (action == QLatin1String("mute")) {
        confirmation.title = t.communityMute();
        confirmation.message = who;
        confirmation.label = t.confirm();
        confirmation.done = t.communityReportQueued();
        confirmation.action = [policy, authorId](std::function<bool()>) -> QCoro::Task<void> {
            // Thrown inside the coroutine, so apply() handles it like any other failed action.
            if (!policy) throw StateError("Community policy unavailable");
            const SharedResult<void> muting = policy->mute(authorId, true);
            co_await muting;
        };
    } else if (action == QLatin1String("block")) {
        confirmation.title = t.blockUserConfirm();
        confirmation.message = who;
        confirmation.label = t.confirm();
        confirmation.done = t.noticePersonBlocked();
        // Blocking goes by the alias, whereas muting uses the resolved author id.
        confirmation.action = [area, alias](std::function<bool()>) -> QCoro::Task<void> {
            auto blocking = area->blockAreaAuthor(alias);
            co_await std::move(blocking);
        };
    } else {
        return;
    }
    // The number tells this confirmation from earlier ones. If number 4 is cancelled while running
    // and number 5 opens, the end of 4 finds 5 and leaves it alone.
    confirmation.serial = ++m_confirmSerial;
    m_confirm = std::move(confirmation);
    Q_EMIT confirmationChanged();
}

void NoticeBoardController::cancelConfirmation() {
    if (!m_confirm) return;
    // An action already running finishes, but shows nothing.
    m_confirm.reset();
    Q_EMIT confirmationChanged();
}

void NoticeBoardController::apply() {
    if (!m_confirm || m_confirm->busy) return;
    // A confirmation whose board is no longer current stays open but does not start its action.
    if (!m_confirm->current()) return;
    m_confirm->busy = true;
    m_confirm->failed = false;
    Q_EMIT confirmationChanged();
    const std::uint64_t serial = m_confirm->serial;
    const auto open = [this, serial] { return m_confirm && m_confirm->serial == serial; };
    // The withdrawal's own admission: the dialog still open and current.
    std::function<bool()> guard = [open, current = m_confirm->current] { return open() && current(); };
    // The action and the closing text are copied into the task, because m_confirm may be reset or
    // replaced while it waits.
    m_tasks.start([this, action = m_confirm->action, guard, open, done = m_confirm->done]() -> QCoro::Task<void> {
        bool failed = false;
        try {
            auto running = withCancellation(m_tasks.token(), action(guard));
            co_await std::move(running);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        // Has to come before m_confirm is used again, as a cancelled confirmation leaves it empty.
        if (!open()) co_return;
        m_confirm->busy = false;
        // If the board stopped being current during the wait, only busy is cleared: neither
        // success nor failure is shown.
        if (guard()) {
            if (failed) {
                m_confirm->failed = true;
            } else {
                m_confirm.reset();
                // The action has succeeded by now; the note appears only if the board is active,
                // visible and readable.
                if (eligible()) note(done);
            }
        }
        Q_EMIT confirmationChanged();
        refresh();
    }, "notice action");
}

// The editor.

NoticeEditorController::NoticeEditorController(QObject* parent) : QObject(parent) {}
NoticeEditorController::~NoticeEditorController() = default;

void NoticeEditorController::setBoard(NoticeBoardController* board) {
    if (m_board == board) return;
    // Drops the link to the former board, whose changes would otherwise still be announced as this
    // editor's.
    if (m_board) disconnect(m_board, nullptr, this, nullptr);
    m_board = board;
    // The message, the texts and the publish button are read from the board, so its changes are
    // passed on as the editor's own.
    if (m_board) connect(m_board, &NoticeBoardController::changed, this, &NoticeEditorController::changed);
    Q_EMIT changed();
}

// Binds the editor to the board's present activation and has to run before publish(). Without it,
// or without a board, publish() counts the editor as out of date.
void NoticeEditorController::open() { m_current = m_board ? m_board->capture() : std::function<bool()>(); }

void NoticeEditorController::setTitle(const QString& title) {
    // Input is frozen during a publication, whose predicate compares the fields with their values
    // at the press.
    if (m_busy || m_title == title) return;
    m_title = title;
    // The error belonged to the previous attempt, and would otherwise keep hiding the hints about
    // the new input.
    m_error.clear();
    Q_EMIT changed();
}

void NoticeEditorController::setText(const QString& text) {
    if (m_busy || m_text == text) return;
    m_text = text;
    m_error.clear();
    Q_EMIT changed();
}

void NoticeEditorController::setLifetime(int lifetime) {
    // The three positions match the day choices in texts(): 0 is one day, 1 is three days, 2 is
    // seven days.
    if (m_busy || lifetime < 0 || lifetime > 2 || m_lifetime == lifetime) return;
    m_lifetime = lifetime;
    Q_EMIT changed();
}

void NoticeEditorController::setCategory(int category) {
    // 0 stands for no category, 1 to 4 for the categories in the order texts() lists them.
    if (m_busy || category < 0 || category > 4 || m_category == category) return;
    m_category = category;
    Q_EMIT changed();
}

void NoticeEditorController::setUrgent(bool urgent) {
    if (m_busy || m_urgent == urgent) return;
    m_urgent = urgent;
    Q_EMIT changed();
}

std::optional<AreaNoticeContent> NoticeEditorController::composed() const {
    std::optional<NoticeCategory> category;
    // Position 0 leaves the category empty and the rest shift down by one, so position 3 becomes
    // enumerator value 2. This needs the enumeration to keep the order of the list in texts().
    if (m_category > 0) category = static_cast<NoticeCategory>(m_category - 1);
    const std::string title = m_title.toStdString();
    const std::string text = m_text.toStdString();
    return AreaNoticeContent::compose(category, static_cast<NoticeLifetime>(m_lifetime), text, title, m_urgent);
}

QString NoticeEditorController::messageText() const {
    if (!m_board || !m_board->localizations() || !m_board->transport()) return {};
    const AppLocalizations& t = *m_board->localizations();
    AreaScreensTransport& area = *m_board->transport();
    // Permission comes first: without the right to publish, the hints about the input are not
    // shown, only the reason for the refusal.
    if (area.canPublishAreaNotice()) {
        if (!m_error.isEmpty()) return m_error;
        // White space alone counts as missing. This is tested before composed(), so that a refusal
        // there can be reported as too long.
        if (m_title.trimmed().isEmpty() || m_text.trimmed().isEmpty()) return t.noticeNeedsText();
        if (!composed()) return t.noticeTooLong();
        return {};
    }
    if (area.canReadAreaNotices()) return t.areaInvisible();
    return t.inPersonContactsOnlyHint();
}

bool NoticeEditorController::publishEnabled() const {
    return !m_busy && m_board && m_board->transport() && m_board->transport()->canPublishAreaNotice() &&
           composed().has_value();
}

QVariantMap NoticeEditorController::texts() const {
    if (!m_board || !m_board->localizations()) return {};
    const AppLocalizations& t = *m_board->localizations();
    QVariantList categories{t.noticeNoCategory()};
    for (NoticeCategory category : {NoticeCategory::help, NoticeCategory::lostAndFound, NoticeCategory::information,
                                    NoticeCategory::event}) {
        categories.push_back(NoticeBoardController::categoryLabel(t, category));
    }
    return {{QStringLiteral("heading"), t.noticeNew()},
            {QStringLiteral("close"), t.close()},
            {QStringLiteral("title"), t.noticeTitle()},
            {QStringLiteral("text"), t.noticeText()},
            {QStringLiteral("category"), t.noticeCategory()},
            {QStringLiteral("categories"), categories},
            {QStringLiteral("duration"), t.noticeDuration()},
            {QStringLiteral("days"), QVariantList{t.noticeDays(1), t.noticeDays(3), t.noticeDays(7)}},
            {QStringLiteral("urgent"), t.noticeUrgent()},
            {QStringLiteral("urgentHint"), t.noticeUrgentHint()},
            {QStringLiteral("intro"), t.areaIntro()},
            {QStringLiteral("publish"), m_busy ? t.messageSendingLabel() : t.noticePublish()}};
}

void NoticeEditorController::publish() {
    if (m_busy || !m_board || !m_board->transport()) return;
    // Shared ownership, so the transport stays alive while the publication waits, even if the
    // board goes away.
    const std::shared_ptr<AreaScreensTransport> area = m_board->sharedTransport();
    if (!area->canPublishAreaNotice()) return;
    const std::optional<AreaNoticeContent> content = composed();
    if (!content) return;
    QPointer<NoticeEditorController> self(this);
    // An editor that was never opened on a board gets a predicate that is always false.
    const std::function<bool()> board = m_current ? m_current : std::function<bool()>([] { return false; });
    // True only while the editor exists, its board activation lasts and all five fields still hold
    // the values being published.
    std::function<bool()> current = [self, board, title = m_title, text = m_text, lifetime = m_lifetime,
                                     category = m_category, urgent = m_urgent] {
        return self && board() && self->m_title == title && self->m_text == text && self->m_lifetime == lifetime &&
               self->m_category == category && self->m_urgent == urgent;
    };
    const QPointer<NoticeBoardController> owner = m_board;
    // An editor left over from an earlier activation closes with an error note instead of
    // publishing.
    if (!current()) {
        if (owner && owner->localizations()) owner->note(owner->localizations()->error_generic());
        Q_EMIT done();
        return;
    }
    // Set before the task starts, so a second press returns at the top of publish().
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    m_tasks.start([this, area, content = *content, current, owner]() -> QCoro::Task<void> {
        bool refused = false;
        bool failed = false;
        try {
            auto publishing = withCancellation(m_tasks.token(), area->publishAreaNotice(content, current));
            co_await std::move(publishing);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const StateError&) {
            // A refusal is kept apart from other failures because it gets its own message, which
            // invites another try.
            refused = true;
        } catch (const std::exception&) {
            failed = true;
        }
        m_busy = false;
        // When the editor is no longer current the outcome is dropped: no error, no note and no
        // done(), just the end of busy.
        if (current() && owner && owner->localizations()) {
            const AppLocalizations& t = *owner->localizations();
            if (refused) {
                m_error = t.noticePublishRetry();
            } else if (failed) {
                m_error = t.error_generic();
            } else {
                owner->note(t.areaStored());
                // Brings the new notice into the list at once instead of at the next timer tick.
                owner->refresh();
                Q_EMIT changed();
                Q_EMIT done();
                co_return;
            }
        }
        Q_EMIT changed();
    }, "notice publication");
}

}  // namespace ulvox
