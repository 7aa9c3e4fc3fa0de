/*
 * Drives the page of one private conversation: it turns the state of a BitchatPrivateSource into
 * what QML shows, and the user's gestures into operations on that source. Changes of source,
 * lifecycle, focus and route end in refresh() or rebuild(); refresh() rereads the live
 * conversation and starts load(), which replaces the stored rows and rebuilds. Operations take
 * m_busyToken, so one runs at a time, and work under checks that lapse when the generation, read
 * permission or conversation changes. Reading runs apart: after a frame, markVisible() asks the
 * source to mark the texts whose words are uncovered on screen. attach() must follow the push,
 * because attached() is false without a route.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_private_page_screen.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QClipboard>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QGuiApplication>
#include <QHash>
#include <QTextLayout>
#include <QUrl>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_actions.h"
#include "ulvoxen_app/screens/bitchat/bitchat_request_view.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcBitchatPrivatePage, "ulvox.bitchat.private_page")

namespace {

// Bitchat pages hold at most this many rows.
constexpr std::size_t kPrivatePageRows = 256;
// The longest private text, in UTF-8 bytes of its JSON string form.
constexpr qsizetype kPrivateTextJsonBytes = 12'000;

// A missing or null value counts as incoming, as does 0; the value 1 alone makes a row the user's
// own.
bool privateRowOutgoing(const SqlRow& row) { return row.get("outgoing").optionalInteger() == 1; }

}  // namespace

// --- the layout decision ------------------------------------------------------------------

double bitchatTextHeight(const QString& text, const QFont& font, double maxWidth, Qt::LayoutDirection direction) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setTextDirection(direction);
    // Breaking inside a word when no boundary fits keeps a long unbroken name or link within the
    // width, so the summed height matches text that wraps the same way.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    double height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Callers subtract margins from the page width, so the value can fall to zero or below: a
        // page 80 wide leaves 80 - 56 - 32 = -8 for the title, which is laid out at width 1
        // instead.
        line.setLineWidth(std::max(1.0, maxWidth));
        height += line.height();
    }
    layout.endLayout();
    return std::max(1.0, height);
}

// Decides from measured heights alone. A title text of 24 gives 40, which stays in the bar on a
// page 600 high (40 + 48 + 32 = 120). A text of 48 gives 64, above 56, so the nickname moves into
// the conversation. With a hint of 20 and a composer of 120 the area then needs 20 + 32 + 8 + 120
// + 96 + 64 = 340; an area of 300 puts the composer inline, while with the short title 276 would
// do and it stays fixed.
BitchatPrivateLayout decideBitchatPrivateLayout(double titleTextHeight, double pageHeight, double hintHeight,
                                                double composerMaxHeight, double areaHeight) {
    BitchatPrivateLayout out;
    const double title = titleTextHeight + 16;
    out.nicknameInConversation = title > 56 || title + 48 + 32 > pageHeight;
    const double needed = hintHeight + 32 + 8 + composerMaxHeight + 96 + (out.nicknameInConversation ? title : 0);
    out.composerInline = areaHeight < needed;
    return out;
}

// --- the page ---------------------------------------------------------------------------------

BitchatPrivatePageScreen::BitchatPrivatePageScreen(Navigator& navigator, std::shared_ptr<AppUi> ui,
                                                   std::unique_ptr<BitchatPrivateSource> source,
                                                   BitchatPrivatePageConfig config, AppLifecycleBinding* lifecycle,
                                                   HapticFeedback* haptics, QObject* parent)
    : QObject(parent),
      m_navigator(&navigator),
      m_ui(std::move(ui)),
      m_source(std::move(source)),
      m_config(std::make_shared<const BitchatPrivatePageConfig>(std::move(config))),
      m_haptics(haptics != nullptr ? haptics : &HapticFeedback::shared()),
      m_texts(systemLocalizations(m_ui ? m_ui->locale() : std::nullopt)),
      m_lifecycle(lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance()),
      m_persona(m_config->persona),
      m_noise(m_config->noise),
      m_readCapture([] { return false; }) {
    // The read capture starts out refusing, so the first refresh() after attach() takes a real one
    // from the source before rows are loaded.
    m_rowsModel = new BitchatPrivateRowsModel(this);
    m_lifecycleState = m_lifecycle->state();
    QObject::connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        // The state is kept even before attach(), because surface() reads it later and must not
        // see an outdated one.
        m_lifecycleState = state;
        if (state != AppLifecycleState::resumed) {
            // Leaving the resumed state ends the guards taken so far, so an operation begun before
            // the app went to the background does not carry on as current when it returns.
            raise();
        } else {
            // markVisible() skips a message already asked about at this visibility revision; a new
            // number after the return lets it ask again.
            ++m_visibilityRevision;
        }
        if (!attached()) return;
        rebuild();
        if (state == AppLifecycleState::resumed) refresh();
        syncNotificationView();
    });
    // surface() depends on the focused window, and with it whether the request and the gestures
    // are enabled, so a focus change needs a rebuild even though no data changed.
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { rebuild(); });
    QObject::connect(&navigator, &Navigator::depthChanged, this, &BitchatPrivatePageScreen::routeChanged);
    QObject::connect(&navigator, &Navigator::coveredChanged, this, [this](quint64 id, bool) {
        if (m_route && *m_route == id) routeChanged();
    });
    // The source can be null, since showBitchatPrivatePage() passes none without a factory. The
    // page then still opens and noticeText() shows the failed connection.
    if (m_source) {
        // The runtime notifies at every packet of a transfer: the
        // notifications of one event-loop turn make one refresh.
        QObject::connect(m_source.get(), &BitchatPrivateSource::changed, this,
                         &BitchatPrivatePageScreen::requestRefresh);
    }
    if (m_ui) {
        // A feedback surface that comes or goes changes what is uncovered.
        QObject::connect(m_ui.get(), &AppUi::visibilityRevisionChanged, this, [this] {
            ++m_visibilityRevision;
            if (attached()) scheduleRead();
        });
        // Another view handed to AppUi replaced this page's: the next sync
        // hands it again.
        QObject::connect(m_ui.get(), &AppUi::bitchatViewChanged, this, [this] {
            // setBitchatView() can raise this signal for the page's own hand-over. m_handingView
            // marks that span, so the page does not forget a view it is just handing out.
            if (!m_handingView) m_handedView.reset();
        });
    }
    const QPointer<BitchatPrivatePageScreen> self(this);
    // attached() comes before isCurrent() in the check because it proves that m_route has a value
    // and that the navigator still exists.
    m_requestView = new BitchatRequestViewState(
        m_texts, [self] { return self && self->attached() && self->m_navigator->isCurrent(*self->m_route); },
        m_lifecycle, this);
}

BitchatPrivatePageScreen::~BitchatPrivatePageScreen() { detach(); }

// The route id exists only after the push, so the screen is already known to QML when this runs.
// m_route has to be set before refresh(), which returns at once for a page that is not attached.
void BitchatPrivatePageScreen::attach(std::uint64_t route) {
    m_route = route;
    m_routeCurrent = m_navigator && m_navigator->isCurrent(route);
    refresh();
}

// Setting m_detached first makes attached() false, so slots triggered by the steps below, and
// coroutines that resume later, find the page gone. A second call, such as the destructor's after
// an earlier detach, does nothing.
void BitchatPrivatePageScreen::detach() {
    if (m_detached) return;
    m_detached = true;
    withdrawNotificationView();
    raise();
    if (m_requestView) m_requestView->dispose();
    if (m_lifecycle) QObject::disconnect(m_lifecycle, nullptr, this, nullptr);
    if (m_navigator) QObject::disconnect(m_navigator, nullptr, this, nullptr);
    QObject::disconnect(qGuiApp, nullptr, this, nullptr);
    if (m_source) QObject::disconnect(m_source.get(), nullptr, this, nullptr);
    if (m_ui) QObject::disconnect(m_ui.get(), nullptr, this, nullptr);
}

void BitchatPrivatePageScreen::reconfigure(BitchatPrivatePageConfig config) {
    // Peer, persona and noise make up the identity of the page. A config that differs in the
    // nickname alone counts as the same, and the stored one stays.
    const bool same =
        config.peerId == m_config->peerId && config.persona == m_config->persona && config.noise == m_config->noise;
    if (same) return;
    raise();
    // The config is replaced by a new object, not changed in place: captureSurface() and
    // runActions() hold the old one weakly and compare pointers, so what they guard lapses here.
    m_config = std::make_shared<const BitchatPrivatePageConfig>(std::move(config));
    m_persona = m_config->persona;
    m_noise = m_config->noise;
    m_conversation.reset();
    m_request.reset();
    m_loaded = false;
    m_olderSequence.reset();
    m_beforeSequence.reset();
    m_privateRows.clear();
    // A refusing capture makes the refresh() below take a fresh one from the source instead of
    // carrying the old permission over to another peer.
    m_readCapture = [] { return false; };
    refresh();
}

// Runs at each change of the navigator's depth and when this page's own covering changes. The last
// known state in m_routeCurrent tells a real loss or return of the front place from an unrelated
// push or pop.
void BitchatPrivatePageScreen::routeChanged() {
    if (m_detached || !m_route || !m_navigator) return;
    const bool current = m_navigator->contains(*m_route) && m_navigator->isCurrent(*m_route);
    const bool changed = current != m_routeCurrent;
    if (m_routeCurrent && !current && !m_previewOwner) {
        // A page covered by another page or a media page loses its running
        // guards; one covered by its own text preview keeps them.
        raise();
        if (m_requestView) m_requestView->routeLost();
    }
    // Coming back to the front makes the texts on screen visible anew, so reads asked before the
    // page was covered may be asked again.
    if (!m_routeCurrent && current) ++m_visibilityRevision;
    // Must be set before refresh() and rebuild(), because surface() reads it and would otherwise
    // answer for the previous position.
    m_routeCurrent = current;
    if (changed) refresh();
    syncNotificationView();
    rebuild();
}

// Brings the row model, the request view and the QML properties in line with the current state. It
// can be called at any change, since an unchanged page sends no signal.
void BitchatPrivatePageScreen::rebuild() {
    QVariantList shownRows = rows();
    // The model is updated before changed() goes out, so a QML handler that reads rows in response
    // finds the new ones.
    m_rowsModel->update(shownRows);
    if (m_requestView && requestShown()) {
        m_requestView->update(m_request, m_texts.error_connection(), surface() && readPasses(), busy());
    }
    // QML and an open sheet read everything again at each changed(), each
    // read asking the runtime anew: a rebuild that shows the same page tells
    // them nothing.
    QVariantList shown = shownState();
    // The rows are part of the comparison, so a new message or a changed delivery status sends
    // changed() even when no property moved.
    shown.append(QVariant(std::move(shownRows)));
    if (!m_shownState || *m_shownState != shown) {
        // Stored before the signal, so a rebuild started from within a changed() handler compares
        // with the new state and does not send the same change again.
        m_shownState = std::move(shown);
        Q_EMIT changed();
    }
    // Asked for even when nothing shown differs, because what can be read also depends on focus,
    // covering and scrolling.
    scheduleRead();
}

// A property that QML reads through changed() has to be in this list; left out, a change in it
// alone would reach no binding. The generation number is here too, so controls are built again
// with the number that gesture() will accept.
QVariantList BitchatPrivatePageScreen::shownState() const {
    // Every property that changed() notifies.
    return {generationNumber(),
            busy(),
            requestShown(),
            requestEnabled(),
            snackText(),
            snackPersists(),
            composerShown(),
            choicesShown(),
            blocked(),
            muted(),
            noticeText(),
            statusText(),
            moderationRetryShown(),
            decisionRetryShown(),
            olderShown(),
            newestShown(),
            voiceDraftShown(),
            imageDraftShown(),
            textDraftLines(),
            textDraftShown(),
            startShown(),
            startFailed(),
            connecting(),
            startEnabled(),
            historical(),
            newEnabled(),
            refusedShown(),
            mayWrite(),
            imagesAllowed(),
            QVariant::fromValue<QObject*>(requestView())};
}

// A page covered by another one is still attached, because its route remains in the navigator.
// Being in front is the stricter test that surface() makes.
bool BitchatPrivatePageScreen::attached() const {
    return !m_detached && m_route.has_value() && m_navigator && m_navigator->contains(*m_route);
}

// --- the guards -----------------------------------------------------------------------

bool BitchatPrivatePageScreen::surface() const {
    // The page must be the current route, the app resumed and in the foreground. A lifecycle state
    // not yet known does not count against it.
    if (!attached() || !m_routeCurrent || !m_navigator->isCurrent(*m_route)) return false;
    if (m_lifecycleState && *m_lifecycleState != AppLifecycleState::resumed) return false;
    return appHasForegroundFocus({}, true);
}

// Returns a check tied to this moment: the same generation, the same config object and the read
// permission held now. Because m_readCapture is copied, a permission taken later does not revive
// an old check.
std::function<bool()> BitchatPrivatePageScreen::captureSurface() const {
    const QPointer<const BitchatPrivatePageScreen> self(this);
    const std::uint64_t generation = m_generation;
    const std::weak_ptr<const BitchatPrivatePageConfig> config = m_config;
    std::function<bool()> read = m_readCapture;
    return [self, generation, config, read] {
        if (!self || !self->surface() || self->m_generation != generation) return false;
        if (config.lock() != self->m_config) return false;
        return read && read();
    };
}

// QML hands back the generation its control was built with. A button built at generation 4 does
// nothing once the page is at 5, so a late tap cannot act on content that replaced what the user
// saw.
bool BitchatPrivatePageScreen::gesture(int builtGeneration) const {
    return surface() && static_cast<std::uint64_t>(builtGeneration) == m_generation && readPasses();
}

// Conversations are compared by object, not by peer: a new conversation with the same peer is
// another one. The source must also still hold it as current, which it may have stopped doing
// before the page refreshed.
bool BitchatPrivatePageScreen::conversationLive(const std::shared_ptr<const void>& conversation) const {
    return conversation && conversation == m_conversation && m_source && m_source->conversationCurrent(conversation);
}

// Makes the token an operation runs under. It stays current while the page is in front with the
// same generation and read permission, and where asked for, while the user may be visible and the
// given conversation is live.
std::shared_ptr<SocialProfileAction> BitchatPrivatePageScreen::action(std::shared_ptr<const void> conversation,
                                                                        bool visibility) {
    const QPointer<BitchatPrivatePageScreen> self(this);
    const std::uint64_t generation = m_generation;
    std::function<bool()> read = m_readCapture;
    // Visibility is read when the token is made as well as at each check. A token made while the
    // user was not visible therefore never becomes current, even if visibility is switched on
    // meanwhile.
    const bool visibleNow = visibility && m_source && m_source->mayBeVisible();
    const std::weak_ptr<const void> weakConversation = conversation;
    // Remembered apart from the weak pointer, because an expired pointer looks the same as none.
    // Without it, a retired conversation would pass as an operation that needs no conversation.
    const bool withConversation = conversation != nullptr;
    return std::make_shared<SocialProfileAction>(
        [self, generation, read, visibility, visibleNow, weakConversation, withConversation] {
            if (!self || !self->surface() || self->m_generation != generation || !read || !read()) return false;
            if (visibility && (!visibleNow || !self->m_source->mayBeVisible())) return false;
            if (!withConversation) return true;
            return self->conversationLive(weakConversation.lock());
        });
}

// Runs one operation of the page. If another one holds m_busyToken, or the page may not act, the
// result is completed without running the body; callers that must know whether something happened
// compare state before and after, as runSend() does with the admission mark.
SharedResult<void> BitchatPrivatePageScreen::perform(
    std::function<QCoro::Task<void>(std::shared_ptr<SocialProfileAction>)> body,
    std::shared_ptr<const void> conversation, bool sending) {
    if (m_busyToken || !surface() || !readPasses()) return SharedResult<void>::completed();
    std::shared_ptr<SocialProfileAction> token = action(std::move(conversation), sending);
    // A new object for each operation gives it an identity: runPerform() releases the page only if
    // this same token is still in place.
    auto busyToken = std::make_shared<const int>(0);
    m_busyToken = busyToken;
    m_statusText.reset();
    rebuild();
    m_running = m_tasks.run([this, body = std::move(body), token, busyToken]() { return runPerform(body, token, busyToken); },
                            "Bitchat private operation");
    return *m_running;
}

// Failures end here, so waiting on the result succeeds even when the body threw; the user sees a
// status line and the log gets the reason. Cancellation alone is passed on.
QCoro::Task<void> BitchatPrivatePageScreen::runPerform(
    std::function<QCoro::Task<void>(std::shared_ptr<SocialProfileAction>)> body,
    std::shared_ptr<SocialProfileAction> token, std::shared_ptr<const void> busy) {
    try {
        co_await body(token);
        m_haptics->selectionClick();
    } catch (const OperationCancelled&) {
        token->retire();
        throw;
    } catch (...) {
        // The page says only that it failed; the log keeps why.
        qCInfo(lcBitchatPrivatePage).noquote()
            << "A private operation failed:" << QString::fromStdString(describeException(std::current_exception()));
        if (attached() && readPasses()) {
            m_statusText = m_texts.error_connection();
            rebuild();
        }
    }
    // The token is retired before the page is released, so nothing left over from the body can act
    // as current beside the next operation.
    token->retire();
    if (attached() && m_busyToken == busy) {
        // Released before rebuild(), so the controls are shown enabled again; refresh() then picks
        // up what the operation changed in the source.
        m_busyToken.reset();
        rebuild();
        refresh();
    }
}

// A page is historical when its persona is not the active one, for example a page of persona A
// after a switch to B, or when no persona is active. Without a persona of its own, as before a
// first live conversation, it is not.
bool BitchatPrivatePageScreen::historical() const {
    if (!m_persona) return false;
    const std::optional<std::string> active = m_source ? m_source->activePersona() : std::nullopt;
    return !active || *active != *m_persona;
}

// --- the refresh and the load ------------------------------------------------------------

void BitchatPrivatePageScreen::requestRefresh() {
    if (m_refreshQueued) return;
    m_refreshQueued = true;
    const QPointer<BitchatPrivatePageScreen> self(this);
    // Queued, so the source has returned from its signal before the page reads it again; further
    // signals in between end at the flag above.
    QMetaObject::invokeMethod(
        this,
        [self] {
            // A refresh that ran meanwhile read everything this one would.
            if (!self || !self->m_refreshQueued) return;
            self->refresh();
        },
        Qt::QueuedConnection);
}

// Rereads the live state in a fixed order: permission first, then the conversation, then what
// hangs on it, and last the stored rows through load(). A later step relies on the earlier ones
// having dropped outdated state.
void BitchatPrivatePageScreen::refresh() {
    // Cleared before the attachment test, so a refresh that comes too early does not leave the
    // flag set and block later requests.
    m_refreshQueued = false;
    if (!attached()) return;
    if (!readPasses()) {
        // The read permission has lapsed: rows loaded under the old one are dropped before a new
        // capture is taken, so they are not shown under a permission they were not read with.
        raise();
        m_readCapture = m_source ? m_source->capturePrivateRead() : std::function<bool()>([] { return false; });
        m_privateRows.clear();
        m_moderation.reset();
        m_loaded = false;
    }
    std::optional<BitchatPrivateLive> live = m_source ? m_source->conversation(m_config->peerId) : std::nullopt;
    // A live conversation under another persona or noise does not belong to this page. It counts
    // as none, and the page goes on showing its own stored history.
    if (live && ((m_persona && *m_persona != live->persona) || (m_noise && *m_noise != live->noise))) live.reset();
    const std::shared_ptr<const void> identity = live ? live->identity : nullptr;
    // The comparison is by object, so a reconnect with the same peer also passes here. The request
    // and the remembered reads belonged to the old conversation, and clearing m_loaded keeps the
    // composer away until rows have been loaded for the new one.
    if (identity != m_conversation) {
        raise();
        m_conversation = identity;
        m_request.reset();
        m_readRequests.clear();
        m_loaded = false;
        ++m_visibilityRevision;
    }
    if (live) {
        // A page opened without a persona or noise takes them from the first live conversation.
        // From then on they are fixed until reconfigure(), and the test above measures later
        // conversations against them.
        if (!m_persona) m_persona = live->persona;
        if (!m_noise) m_noise = live->noise;
    }
    m_drafts = m_conversation && m_source ? m_source->drafts(m_conversation) : BitchatPrivateDrafts{};
    syncNotificationView();
    // Must come before rebuild(), which hands m_request to the request view.
    updateRequest();
    rebuild();
    // Set before looking at the running load: if one is under way, it sees the flag at its end and
    // goes round again, so two loads do not run side by side.
    m_reloadRequested = true;
    if (!m_loading || m_loading->isFinished()) {
        m_loading = m_tasks.run([this]() { return load(); }, "Bitchat private load");
    }
}

// Reads the thread page and the moderation state, round after round, until no refresh asked for
// more. Inputs are copied at the start of a round, and the result is taken over only if they still
// hold after the waits.
QCoro::Task<void> BitchatPrivatePageScreen::load() {
    // Runs on each way out, including cancellation. Without the reset, refresh() would have only a
    // finished load to look at, and a read pass put off during the load would not be asked for.
    struct Clear {
        BitchatPrivatePageScreen* self;
        ~Clear() {
            self->m_loading.reset();
            self->scheduleRead();
        }
    } clear{this};
    for (;;) {
        // Cleared before the inputs are copied. A refresh during one of the waits sets it again,
        // so a change that this round missed leads to another.
        m_reloadRequested = false;
        const std::optional<std::string> persona = m_persona;
        const std::optional<std::string> noise = m_noise;
        const std::function<bool()> read = m_readCapture;
        const std::uint64_t generation = m_generation;
        const std::optional<std::int64_t> before = m_beforeSequence;
        if (!m_source || !persona || !noise || !read || !read()) co_return;
        const QPointer<BitchatPrivatePageScreen> self(this);
        // Unlike surface(), this does not ask for the front place: a page covered by its own text
        // preview keeps its generation and may still take over loaded rows.
        const std::function<bool()> still = [self, generation, read] {
            return self && self->attached() && self->m_generation == generation && read();
        };
        try {
            std::vector<SqlRow> rows =
                co_await SharedResult<std::vector<SqlRow>>::fromTask(m_source->threadPage(before, still, *persona, *noise))
                    .wait(m_tasks.token());
            std::optional<BitchatPrivateModeration> moderation;
            if (still()) {
                moderation = co_await SharedResult<std::optional<BitchatPrivateModeration>>::fromTask(
                                 m_source->moderation(*noise, still))
                                 .wait(m_tasks.token());
            }
            // The user may have paged while this was loading. Rows for the old position are then
            // dropped, and the round requested by that refresh() loads the right ones.
            if (still() && m_beforeSequence == before) {
                // Rows come oldest first, so the front row is where an older page ends. A full
                // page of 256 rows starting at sequence 301 offers older ones before 301; with 255
                // rows there is nothing older to offer.
                m_olderSequence = rows.size() == kPrivatePageRows ? rows.front().get("sequence").optionalInteger()
                                                            : std::nullopt;
                const auto newest = [](const std::vector<SqlRow>& page) {
                    return page.empty() ? std::int64_t{0}
                                        : page.back().get("sequence").optionalInteger().value_or(0);
                };
                // A conversation opened shows its page as it lies; a newer
                // card later follows the user's own send, or a reader who
                // was at the end.
                const std::int64_t shownNewest = newest(m_privateRows);
                const bool ownNewer = std::any_of(rows.begin(), rows.end(), [shownNewest](const SqlRow& r) {
                    return privateRowOutgoing(r) && r.get("sequence").optionalInteger().value_or(0) > shownNewest;
                });
                const bool grew = m_loaded && newest(rows) > shownNewest;
                // With 40 as the newest shown and 42 loaded, an outgoing 42 scrolls down wherever
                // the reader is, an incoming 42 only if they were at the end. The first load and
                // an older page do not scroll.
                const bool follow = !before && grew && (ownNewer || m_historyAtEnd);
                m_privateRows = std::move(rows);
                m_moderation = moderation;
                m_loaded = true;
                m_loadFailed = false;
                updateRequest();
                rebuild();
                // Each request gets a higher ticket, so that mayFollow() can refuse a scroll that
                // a later one has replaced.
                if (follow) Q_EMIT followRequested(++m_followTicket);
            }
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // A failure of an outdated round is not shown; the state it concerned is gone.
            if (still()) {
                m_loadFailed = true;
                rebuild();
            }
        }
        if (!attached() || !m_reloadRequested) co_return;
    }
}

// --- the request ---------------------------------------------------------------------------

std::vector<SqlRow> BitchatPrivatePageScreen::visibleRows() const {
    std::vector<SqlRow> out;
    if (!m_persona || !m_noise) return out;
    for (const SqlRow& row : m_privateRows) {
        if (m_source && m_source->hidden(row, *m_persona, *m_noise)) continue;
        out.push_back(row);
    }
    return out;
}

// The pointer leads into the vector passed in, so the caller must keep that vector while using it.
// A caller that passes a temporary may only ask whether there is a value.
std::optional<const SqlRow*> BitchatPrivatePageScreen::firstIncoming(const std::vector<SqlRow>& visible) const {
    for (const SqlRow& row : visible) {
        if (!privateRowOutgoing(row)) return &row;
    }
    return std::nullopt;
}

// A request needs an incoming message that is not hidden. It stays shown while a decision is
// pending, and m_deciding holds it during the answer itself, when the consent may already have
// changed.
bool BitchatPrivatePageScreen::requestShown() const {
    if (!m_conversation || !m_source) return false;
    const std::vector<SqlRow> visible = visibleRows();
    if (!firstIncoming(visible)) return false;
    return m_source->consent(m_conversation) == BitchatPrivateConsent::undecided ||
           m_source->pendingDecision(m_conversation).has_value() || m_deciding;
}

// The request is built once per conversation, from the first visible incoming message; later
// messages do not change what the user is deciding on. refresh() drops it when the conversation is
// replaced.
void BitchatPrivatePageScreen::updateRequest() {
    if (m_request || !requestShown()) return;
    const std::vector<SqlRow> visible = visibleRows();
    const std::optional<const SqlRow*> first = firstIncoming(visible);
    if (!first) return;
    const QPointer<BitchatPrivatePageScreen> self(this);
    // Held weakly, so an open request neither keeps a retired conversation alive nor passes as
    // current for it.
    const std::weak_ptr<const void> conversation = m_conversation;
    auto request = std::make_shared<BitchatIncomingRequest>();
    request->nickname = nickname();
    request->body = QString::fromStdString((*first)->get("body").optionalText().value_or(""));
    request->current = [self, conversation] { return self && self->conversationLive(conversation.lock()); };
    request->choose = [self](BitchatRequestChoice choice, std::function<bool()> still) {
        if (!self) return SharedResult<bool>::completed(false);
        return self->answer(choice, std::move(still));
    };
    m_request = std::move(request);
}

QObject* BitchatPrivatePageScreen::requestView() const { return m_requestView.data(); }

bool BitchatPrivatePageScreen::requestEnabled() const { return surface() && readPasses(); }

// --- the composer test --------------------------------------------------------------------

bool BitchatPrivatePageScreen::liveReady() const {
    // Both are needed to send or start something: a running source and a user who may be visible.
    return m_source && m_source->running() && m_source->mayBeVisible();
}

bool BitchatPrivatePageScreen::composerShown() const {
    // The request, while shown, is the whole content.
    if (requestShown()) return false;
    // m_conversation is set only from the source, so m_source is not null once it holds a value.
    // Waiting for m_loaded matters because the test for incoming rows below would pass on rows not
    // yet read.
    if (!m_conversation || !m_loaded || historical() || !m_source->conversationCurrent(m_conversation)) return false;
    const BitchatPrivateConsent consent = m_source->consent(m_conversation);
    const bool incoming = std::any_of(m_privateRows.begin(), m_privateRows.end(),
                                      [](const SqlRow& row) { return !privateRowOutgoing(row); });
    // While undecided, the composer opens only in a conversation that was not requested and has no
    // incoming row. The loaded rows are asked, not the visible ones, so hiding the peer's message
    // does not open it. The first text sent then accepts the conversation, in runSend().
    const bool open = consent == BitchatPrivateConsent::accepted ||
                      (consent == BitchatPrivateConsent::undecided && !m_source->requested(m_conversation) && !incoming);
    // A waiting draft closes the composer, since it must be sent or cancelled before a new
    // message.
    return open && !m_drafts.any() && liveReady();
}

// --- what the page shows -----------------------------------------------------------------

QString BitchatPrivatePageScreen::nickname() const {
    return m_config->nickname.empty() ? QStringLiteral("Bitchat") : QString::fromStdString(m_config->nickname);
}

// Gives the first reason that applies: no source, then not visible, then the Bluetooth state. A
// radio that reports none of the listed states while the source is not ready falls through to the
// general connection notice.
QString BitchatPrivatePageScreen::noticeText() const {
    if (liveReady()) return {};
    if (!m_source) return m_texts.connectionFailed();
    if (!m_source->mayBeVisible()) return m_texts.bitchatInvisibleNotice();
    switch (m_source->bluetoothStatus()) {
    case BleStatus::off:
        return m_texts.bleOff();
    case BleStatus::denied:
        return m_texts.bleDenied();
    case BleStatus::unavailable:
        return m_texts.bleUnavailable();
    case BleStatus::starting:
        return m_texts.bleStarting();
    default:
        return m_texts.connectionFailed();
    }
}

// The outcome of the last operation hides a load failure. It is cleared when the next operation or
// media flow starts, a load failure by the next successful load.
QString BitchatPrivatePageScreen::statusText() const {
    if (m_statusText) return *m_statusText;
    return m_loadFailed ? m_texts.error_database() : QString();
}

// Covers the case the request view cannot: a pending decision with no visible incoming message,
// for instance after it was hidden. requestShown() is false then, and the retry appears here
// instead.
bool BitchatPrivatePageScreen::decisionRetryShown() const {
    if (!m_conversation || !m_source || !m_source->pendingDecision(m_conversation)) return false;
    return !firstIncoming(visibleRows()).has_value();
}

QVariantList BitchatPrivatePageScreen::textDraftLines() const {
    return m_drafts.text ? bitchatTextLines(*m_drafts.text) : QVariantList{};
}

// Offered when there is no live conversation, the peer is not blocked and the page does not belong
// to an inactive persona; for the last case openNew() opens a page of its own.
bool BitchatPrivatePageScreen::startShown() const { return !m_conversation && !historical() && !blocked(); }

bool BitchatPrivatePageScreen::startFailed() const {
    return startShown() && m_source && m_source->failed(m_config->peerId);
}

bool BitchatPrivatePageScreen::connecting() const { return m_source && m_source->connecting(m_config->peerId); }

bool BitchatPrivatePageScreen::startEnabled() const {
    return !m_busyToken && !connecting() && readPasses() && liveReady();
}

bool BitchatPrivatePageScreen::newEnabled() const { return historical() && surface() && liveReady(); }

bool BitchatPrivatePageScreen::refusedShown() const {
    return m_conversation && m_source && m_source->consent(m_conversation) == BitchatPrivateConsent::refused;
}

QVariantList BitchatPrivatePageScreen::rows() const {
    QVariantList out;
    for (const SqlRow& row : visibleRows()) {
        const std::int64_t sequence = row.get("sequence").optionalInteger().value_or(0);
        const std::int64_t kind = row.get("message_type").optionalInteger().value_or(0);
        const QString body = QString::fromStdString(row.get("body").optionalText().value_or(""));
        QVariantMap map;
        map.insert(QStringLiteral("key"), QStringLiteral("bitchat-private-message:%1").arg(sequence));
        map.insert(QStringLiteral("sequence"), QVariant::fromValue<qint64>(sequence));
        map.insert(QStringLiteral("outgoing"), privateRowOutgoing(row));
        map.insert(QStringLiteral("kind"), QVariant::fromValue<qint64>(kind));
        const std::int64_t stored = row.get("state").optionalInteger().value_or(0);
        map.insert(QStringLiteral("state"), QVariant::fromValue<qint64>(stored));
        map.insert(QStringLiteral("status"),
                   privateRowOutgoing(row) ? bitchatPrivateStatus(m_texts, stored) : QString());
        // Kind 0 is text and is split into keyed lines, the ones markVisible() later looks for on
        // screen. Kinds 1 and 2, voice and photo, carry a localized label instead of the body. A
        // missing kind reads as 0, so as text.
        map.insert(QStringLiteral("lines"), kind == 0 ? bitchatTextLines(body) : QVariantList{});
        QString label = body;
        if (kind == 1) label = m_texts.voiceMessageLabel();
        if (kind == 2) label = m_texts.socialProfilePhoto();
        map.insert(QStringLiteral("label"), label);
        out.append(map);
    }
    return out;
}

// --- the controls ----------------------------------------------------------------------------

void BitchatPrivatePageScreen::leave() {
    // Removes this page's own route by its id, so a route that lies above it is not closed by
    // mistake.
    if (attached()) m_navigator->removeRoute(*m_route);
}

// If the page shown starts at sequence 301, the load asks for rows with 301 as its bound.
// m_olderSequence stays 301 until that load ends, so a second press in between asks for the same
// page again and does not skip one.
void BitchatPrivatePageScreen::previousPage(int builtGeneration) {
    if (!gesture(builtGeneration) || !m_olderSequence) return;
    m_beforeSequence = m_olderSequence;
    refresh();
}

void BitchatPrivatePageScreen::lastPage(int builtGeneration) {
    if (!gesture(builtGeneration) || !m_beforeSequence) return;
    m_beforeSequence.reset();
    refresh();
}

void BitchatPrivatePageScreen::retry(int builtGeneration) {
    if (!gesture(builtGeneration)) return;
    // Lets markVisible() repeat reads that failed, as well as reloading the page.
    ++m_visibilityRevision;
    refresh();
}

void BitchatPrivatePageScreen::startConversation(int builtGeneration) {
    if (!gesture(builtGeneration) || !startShown() || !startEnabled()) return;
    // The result is not awaited: runPerform() shows a failure on the page, and a refused start has
    // nothing to report.
    const SharedResult<void> started = connect();
}

void BitchatPrivatePageScreen::acceptAfterRefusal(int builtGeneration) {
    if (!gesture(builtGeneration) || !refusedShown() || busy()) return;
    const QPointer<BitchatPrivatePageScreen> self(this);
    const std::shared_ptr<const void> conversation = m_conversation;
    const SharedResult<void> started = perform(
        [self, conversation](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
            if (!self) co_return;
            co_await self->m_source->decide(conversation, true, [token] { return token->current(); });
        });
}

void BitchatPrivatePageScreen::toggleBlock(int builtGeneration) {
    if (!gesture(builtGeneration) || !choicesShown() || busy()) return;
    const SharedResult<void> started = moderate(!blocked(), std::nullopt);
}

void BitchatPrivatePageScreen::toggleMute(int builtGeneration) {
    if (!gesture(builtGeneration) || !choicesShown() || busy()) return;
    const SharedResult<void> started = moderate(std::nullopt, !muted());
}

void BitchatPrivatePageScreen::retryModeration(int builtGeneration) {
    if (!gesture(builtGeneration) || !moderationRetryShown() || busy()) return;
    const SharedResult<void> started = moderate(std::nullopt, std::nullopt);
}

// Repeats the choice that is already pending, accept or refuse, without asking the user again. The
// token is bound to the conversation, so a retry does not pass to a new one with the same peer.
void BitchatPrivatePageScreen::retryDecision(int builtGeneration) {
    if (!gesture(builtGeneration) || !decisionRetryShown() || busy()) return;
    const std::optional<bool> pending = m_source->pendingDecision(m_conversation);
    const QPointer<BitchatPrivatePageScreen> self(this);
    const std::shared_ptr<const void> conversation = m_conversation;
    const bool accept = pending.value_or(false);
    const SharedResult<void> started = perform(
        [self, conversation, accept](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
            if (!self) co_return;
            co_await self->m_source->decide(conversation, accept, [token] { return token->current(); });
        },
        conversation);
}

void BitchatPrivatePageScreen::openNew(int builtGeneration) {
    if (!gesture(builtGeneration) || !newEnabled() || !m_noise) return;
    if (!m_opener) return;
    // No persona is passed, so the new page takes the active one from its first live conversation.
    // The noise is passed, so a conversation under another noise is not accepted there.
    m_opener(BitchatPrivatePageConfig{m_config->peerId, m_config->nickname, std::nullopt, *m_noise});
}

QVariantMap BitchatPrivatePageScreen::layout(double pageWidth, double pageHeight, double areaWidth, double areaHeight,
                                             const QFont& titleFont, const QFont& labelFont,
                                             double composerMaxHeight, bool rightToLeft) {
    const Qt::LayoutDirection direction = rightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
    // On a page 360 wide the title gets 360 - 56 - 32 = 272 and the hint 360 - 32 = 328. These
    // margins and the fonts must match what QML lays out, or the decision is made for other
    // heights than those shown.
    const double title = bitchatTextHeight(nickname(), titleFont, pageWidth - 56 - 32, direction);
    const double hint = bitchatTextHeight(m_texts.messageInputHint(), labelFont, areaWidth - 32, direction);
    const BitchatPrivateLayout decided = decideBitchatPrivateLayout(title, pageHeight, hint, composerMaxHeight, areaHeight);
    return {{QStringLiteral("nicknameInConversation"), decided.nicknameInConversation},
            {QStringLiteral("composerInline"), decided.composerInline}};
}

// --- the operations ----------------------------------------------------------------------------

SharedResult<void> BitchatPrivatePageScreen::connect() {
    const QPointer<BitchatPrivatePageScreen> self(this);
    const std::string peer = m_config->peerId;
    // No conversation is bound because none exists before the start; visibility is asked for, as
    // starting makes contact with the peer.
    return perform(
        [self, peer](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
            if (!self || !self->m_source) co_return;
            co_await self->m_source->startPrivate(peer, token);
        },
        nullptr, true);
}

// Does not go through perform(), so a failure reaches runAnswer() and from there the request view,
// instead of becoming a status line of the page.
SharedResult<void> BitchatPrivatePageScreen::decision(bool accept, std::function<bool()> still) {
    if (!m_source || !m_conversation) return SharedResult<void>::failed(std::make_exception_ptr(StateError("Original conversation retired")));
    return SharedResult<void>::fromTask(m_source->decide(m_conversation, accept, std::move(still)));
}

// The token is not bound to the conversation, because blocking ends the channel and would
// otherwise make its own operation lapse. A value left out means that choice is not touched by the
// user here; retryModeration() leaves out both.
SharedResult<void> BitchatPrivatePageScreen::moderate(std::optional<bool> blocked, std::optional<bool> muted) {
    const QPointer<BitchatPrivatePageScreen> self(this);
    const std::optional<std::string> noise = m_noise;
    const std::string peerId = m_config->peerId;
    return perform([self, noise, peerId, blocked, muted](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
        // The exception ends in runPerform(), so the user sees the connection error instead of a
        // choice that silently did nothing.
        if (!self || !self->m_source || !noise) throw StateError("Original local choice unavailable");
        co_await self->m_source->moderate(*noise, blocked, muted, token);
        // Blocking ended the channel, and what the peer sent meanwhile was
        // refused: after the unblock the page offers Chat, not a failure.
        if (self && self->m_source && blocked == std::optional<bool>(false)) self->m_source->forgetFailure(peerId);
    });
}

// Answers false without starting if another operation runs, the page is not in front or the
// request's own check has lapsed.
SharedResult<bool> BitchatPrivatePageScreen::answer(BitchatRequestChoice choice, std::function<bool()> still) {
    if (m_busyToken || !surface() || !still || !still()) return SharedResult<bool>::completed(false);
    return m_tasks.run([this, choice, still = std::move(still)]() { return runAnswer(choice, still); },
                       "Bitchat request answer");
}

QCoro::Task<bool> BitchatPrivatePageScreen::runAnswer(BitchatRequestChoice choice, std::function<bool()> still) {
    // Keeps the request on screen while the answer is under way, even if the consent changes
    // before the wait ends.
    m_deciding = true;
    rebuild();
    const std::shared_ptr<const void> conversation = m_conversation;
    // Runs on each way out, a failure included, so the request is not held on screen by an answer
    // that has ended.
    struct Done {
        BitchatPrivatePageScreen* self;
        ~Done() {
            if (!self->attached()) return;
            self->m_deciding = false;
            self->rebuild();
            self->refresh();
        }
    } done{this};
    if (choice == BitchatRequestChoice::block) {
        // perform() hides failures and may decline to run, so the end of this wait does not prove
        // the block. The result below is read from the moderation state instead.
        co_await moderate(true, std::nullopt).wait(m_tasks.token());
        // The load after the choice tells whether the peer is blocked now.
        if (m_loading) co_await m_loading->wait(m_tasks.token());
        if (m_source && m_noise) {
            const std::optional<BitchatPrivateModeration> now =
                co_await SharedResult<std::optional<BitchatPrivateModeration>>::fromTask(
                    m_source->moderation(*m_noise, [] { return true; }))
                    .wait(m_tasks.token());
            // If the source gives no state, the one from the last load stays and decides the
            // result.
            if (now) m_moderation = now;
        }
        co_return m_moderation.has_value() && m_moderation->blocked;
    }
    co_await decision(choice == BitchatRequestChoice::accept, std::move(still)).wait(m_tasks.token());
    // The answer counts as done once no decision is pending for the conversation it was given in,
    // even if the page has moved on to another one meanwhile.
    co_return conversation && m_source && !m_source->pendingDecision(conversation).has_value();
}

// --- sending ----------------------------------------------------------------------------------

qsizetype BitchatPrivatePageScreen::jsonBytes(const QString& text) {
    // Counts the two quotes first, then each character in its escaped UTF-8 form, without building
    // the string. The text a"é gives 2 + 1 + 2 + 2 = 7.
    qsizetype bytes = 2;
    const QChar* data = text.constData();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = data[i].unicode();
        if (c == u'"' || c == u'\\' || c == u'\b' || c == u'\f' || c == u'\n' || c == u'\r' || c == u'\t') {
            bytes += 2;
        } else if (c < 0x20) {
            // Control characters without a short escape are written as a backslash, u and four
            // digits, six bytes.
            bytes += 6;
        } else if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
            // A pair of surrogates is one character of four UTF-8 bytes. The low half is skipped,
            // or it would be counted again as a lone one.
            bytes += 4;
            ++i;
        } else if (QChar::isSurrogate(c)) {
            // A lone surrogate is written as its escape.
            bytes += 6;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

void BitchatPrivatePageScreen::setDraft(const QString& text) {
    // A text field that writes the same text back after draftChanged() ends here, so the two do
    // not keep notifying each other.
    if (text == m_draft) return;
    m_draft = text;
    Q_EMIT draftChanged();
}

void BitchatPrivatePageScreen::sendDraft(int builtGeneration) {
    if (!gesture(builtGeneration)) return;
    const SharedResult<void> started = send();
}

SharedResult<void> BitchatPrivatePageScreen::send() {
    const std::shared_ptr<const void> conversation = m_conversation;
    const QString text = m_draft;
    if (!conversation || !m_source || m_busyToken || !surface() || text.trimmed().isEmpty()) {
        return SharedResult<void>::completed();
    }
    // Read from the source now, not from m_drafts, which is as old as the last refresh. A text
    // that still waits must be resolved first, so the new one stays in the composer.
    const BitchatPrivateDrafts drafts = m_source->drafts(conversation);
    if (!drafts.outbox || drafts.text) return SharedResult<void>::completed();
    // The limit includes the quotes and escapes: 11,998 plain letters give exactly 12,000 and
    // pass, while 6,000 line breaks give 12,002 and are refused.
    if (jsonBytes(text) > kPrivateTextJsonBytes) {
        m_statusText = m_texts.messageTooLong();
        rebuild();
        return SharedResult<void>::completed();
    }
    // A second press while one is sending gets the running result and no second message.
    // runResolveDraft() uses the same slot, so a send and the resolving of a draft exclude each
    // other.
    if (m_sending && !m_sending->isFinished()) return *m_sending;
    m_sending = m_tasks.run([this, conversation, text]() { return runSend(conversation, text); },
                            "Bitchat private send");
    return *m_sending;
}

QCoro::Task<void> BitchatPrivatePageScreen::runSend(std::shared_ptr<const void> conversation, QString text) {
    try {
        // A text that cannot be planned raises FormatError, which the handler below shows as
        // invalid text; nothing has been sent at that point.
        bitchat::BitchatTextPlan plan = bitchat::BitchatTextPlan::privateMessage(text.toStdString());
        const std::uint64_t generation = m_generation;
        if (plan.parts().size() > 1) {
            // A text of several parts is first shown to the user. While this owner is set,
            // routeChanged() lets the preview cover the page without ending its guards, so the
            // generation checked afterwards can still match.
            auto owner = std::make_shared<const int>(0);
            m_previewOwner = owner;
            const QPointer<BitchatPrivatePageScreen> self(this);
            const std::weak_ptr<const void> weakConversation = conversation;
            const std::weak_ptr<const void> weakOwner = owner;
            // surface() is left out on purpose of this check, since the preview itself covers the
            // page. The owner ties it to this one preview.
            BitchatPrivateSource::Check canSend = [self, weakOwner, generation, weakConversation] {
                if (!self || !self->attached() || self->m_generation != generation) return false;
                const auto heldOwner = weakOwner.lock();
                if (!heldOwner || self->m_previewOwner != heldOwner) return false;
                return self->conversationLive(weakConversation.lock()) && self->m_source->mayBeVisible();
            };
            bool confirmed = false;
            try {
                confirmed = co_await SharedResult<bool>::fromTask(m_source->preview(plan, canSend)).wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                // Without this a failed preview would leave the owner set, and later pages
                // covering this one would no longer end its guards.
                if (m_previewOwner == owner) m_previewOwner.reset();
                throw;
            }
            if (m_previewOwner == owner) m_previewOwner.reset();
            if (!confirmed || !attached() || m_generation != generation) co_return;
        }
        // The mark changes when the outbox admits something. perform() completes even if the body
        // failed or did not run, so comparing marks is how the end of this method learns that the
        // text was taken.
        const std::shared_ptr<const void> mark = m_source->admissionMark(conversation);
        const QPointer<BitchatPrivatePageScreen> self(this);
        const bool incoming = std::any_of(m_privateRows.begin(), m_privateRows.end(),
                                          [](const SqlRow& row) { return !privateRowOutgoing(row); });
        co_await perform(
            [self, conversation, plan, incoming](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
                if (!self || !self->m_source) co_return;
                BitchatPrivateSource& source = *self->m_source;
                // The first text of a conversation the user started accepts it.
                if (source.consent(conversation) == BitchatPrivateConsent::undecided &&
                    !source.requested(conversation) && !incoming) {
                    co_await source.decide(conversation, true, [token] { return token->current(); });
                }
                co_await source.send(conversation, plan, token);
            },
            conversation, true)
            .wait(m_tasks.token());
        // The composer is emptied only if the text was admitted and the user has not typed on
        // meanwhile; after a failure, or with a changed draft, their text stays.
        if (attached() && conversationLive(conversation) && m_source->admissionMark(conversation) != mark &&
            m_draft == text) {
            setDraft(QString());
            // Leaves an older page, so that the message just sent is among the rows loaded next.
            m_beforeSequence.reset();
            refresh();
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (const FormatError&) {
        if (attached()) {
            m_statusText = m_texts.momentTextInvalid();
            rebuild();
        }
    } catch (...) {
        if (attached()) {
            m_statusText = m_texts.error_connection();
            rebuild();
        }
    }
}

void BitchatPrivatePageScreen::resolveDraftAction(const QString& kind, bool cancel, int builtGeneration) {
    if (!gesture(builtGeneration) || busy()) return;
    BitchatPrivateDraftKind which = BitchatPrivateDraftKind::text;
    if (kind == QStringLiteral("image")) {
        which = BitchatPrivateDraftKind::image;
    } else if (kind == QStringLiteral("voice")) {
        which = BitchatPrivateDraftKind::voice;
    } else if (kind != QStringLiteral("text")) {
        // A kind that is not one of the three names does nothing, instead of falling back to the
        // text draft.
        return;
    }
    const SharedResult<void> started = resolveDraft(which, cancel);
}

SharedResult<void> BitchatPrivatePageScreen::resolveDraft(BitchatPrivateDraftKind kind, bool cancel) {
    const std::shared_ptr<const void> conversation = m_conversation;
    if (!conversation || !m_source || !m_source->drafts(conversation).outbox || m_busyToken) {
        return SharedResult<void>::completed();
    }
    // Here a running send does not pass for the result of this action: the draft is left alone,
    // and the user can press again.
    if (m_sending && !m_sending->isFinished()) return SharedResult<void>::completed();
    m_sending = m_tasks.run([this, conversation, kind, cancel]() { return runResolveDraft(conversation, kind, cancel); },
                            "Bitchat private draft");
    return *m_sending;
}

QCoro::Task<void> BitchatPrivatePageScreen::runResolveDraft(std::shared_ptr<const void> conversation,
                                                            BitchatPrivateDraftKind kind, bool cancel) {
    const bool text = kind == BitchatPrivateDraftKind::text;
    const std::shared_ptr<const void> mark = m_source->admissionMark(conversation);
    // Copied before the operation, because after a cancelled draft the source no longer has the
    // text to give back.
    const std::optional<QString> before = m_source->drafts(conversation).text;
    const QPointer<BitchatPrivatePageScreen> self(this);
    // Sending again asks for visibility, cancelling does not: a draft can be withdrawn while the
    // user is invisible.
    co_await perform(
        [self, conversation, kind, cancel](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
            if (!self || !self->m_source) co_return;
            co_await self->m_source->resolveDraft(conversation, kind, cancel, token);
        },
        conversation, !cancel)
        .wait(m_tasks.token());
    if (!text || !attached() || !m_source) co_return;
    // A cancelled text comes back only into an empty composer.
    if (cancel && conversationLive(conversation) && before && !m_source->drafts(conversation).text &&
        m_draft.isEmpty()) {
        setDraft(*before);
    }
    // A repeated text that was admitted also leaves the composer empty, as after a normal send.
    if (m_source->admissionMark(conversation) != mark) setDraft(QString());
}

// --- reading -----------------------------------------------------------------------------------

void BitchatPrivatePageScreen::setView(QQuickItem* view) {
    m_view = view;
    scheduleRead();
}

// If tickets 7 and 8 were sent, a scroll for 7 that QML carries out late is refused. So is one
// that comes after the user moved to an older page.
bool BitchatPrivatePageScreen::mayFollow(int ticket) const {
    return ticket == m_followTicket && attached() && !m_beforeSequence;
}

void BitchatPrivatePageScreen::scrolled() {
    // Other lines may now be in view, so a message asked about before the scroll may be asked
    // about again.
    ++m_visibilityRevision;
    scheduleRead();
}

void BitchatPrivatePageScreen::scheduleRead() {
    // One pass per frame is enough, however many changes come before it. Without a window there
    // would be no frame to wait for; setView() asks again later.
    if (!attached() || m_readScheduled || !m_view || m_view->window() == nullptr) return;
    m_readScheduled = true;
    QQuickWindow* window = m_view->window();
    // After the next frame, on this thread: the pass sees the latest layout.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(
        window, &QQuickWindow::frameSwapped, this,
        [this, connection] {
            // The connection is held in a shared pointer so that the slot can cut it here;
            // otherwise the pass would run at every frame.
            QObject::disconnect(*connection);
            // Cleared before the pass, so that a change it brings about can schedule the next one.
            m_readScheduled = false;
            markVisible();
        },
        Qt::QueuedConnection);
    // Asks for a frame. A window with nothing to redraw would swap none, and the pass would wait
    // until something else changed.
    window->update();
}

namespace {

// Searches depth first and returns the first match, shown or not. The name must therefore be
// unique under the root: shownItem() does not look further when the match is hidden.
QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name) return child;
        if (QQuickItem* found = itemNamed(child, name)) return found;
    }
    return nullptr;
}

bool laidOut(const QQuickItem* item) {
    return item != nullptr && item->isVisible() && item->window() != nullptr && item->width() > 0 &&
           item->height() > 0;
}

// The item of that object name under `root` (in the item tree, where
// delegates stand), visible and laid out.
QQuickItem* shownItem(QQuickItem* root, const QString& name) {
    if (root == nullptr) return nullptr;
    QQuickItem* found = itemNamed(root, name);
    return laidOut(found) ? found : nullptr;
}

// Every keyed line under `item`, the first of each key in tree order, as
// itemNamed finds it.
void collectLines(QQuickItem* item, QHash<QString, QQuickItem*>& lines) {
    for (QQuickItem* child : item->childItems()) {
        const QString name = child->objectName();
        if (name.startsWith(QLatin1String("private-text-")) && !lines.contains(name)) lines.insert(name, child);
        collectLines(child, lines);
    }
}

// Goes from the item to the window's scene and on to the screen: a corner at (10, 20) in a window
// placed at (100, 50) becomes (110, 70). The item must be in a window, which laidOut() has tested
// before this is reached.
ScreenRect screenRectOf(const QQuickItem& item, const QRectF& local) {
    const QRectF scene = item.mapRectToScene(local);
    const QRectF global = scene.translated(item.window()->mapToGlobal(QPoint(0, 0)));
    return ScreenRect{global.left(), global.top(), global.right(), global.bottom()};
}

QRectF caretAt(QQuickItem* text, int position) {
    QRectF rect;
    // Called by name, as the line is known only as a QQuickItem. If the item has no such method,
    // the rectangle stays empty.
    QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
    return rect;
}

// A line counts only if its words lie within the viewport and nothing covers them. A null line,
// which the hash lookup in markVisible() gives for a missing key, is simply not painted.
bool linePainted(QQuickItem* viewport, QQuickItem* line, const AppUi& ui) {
    if (viewport == nullptr || !laidOut(line)) return false;
    const ScreenRect frame = screenRectOf(*viewport, QRectF(0, 0, viewport->width(), viewport->height()));
    return bitchatWordsPainted(
        line->property("text").toString(), [line](int at) { return caretAt(line, at); },
        [line](const QRectF& box) { return screenRectOf(*line, box); }, frame,
        [&ui](const ScreenRect& shown) { return ui.isBitchatTextUncovered(shown); });
}

}  // namespace

bool bitchatLinePainted(QQuickItem* view, const QString& lineKey, const AppUi& ui) {
    QQuickItem* viewport = shownItem(view, QStringLiteral("private-reading-viewport"));
    return linePainted(viewport, shownItem(viewport, lineKey), ui);
}

bool BitchatPrivatePageScreen::painted(const QString& lineKey) const {
    return m_ui && bitchatLinePainted(m_view, lineKey, *m_ui);
}

void BitchatPrivatePageScreen::markVisible() {
    // An open actions sheet stops reading.
    if (!readingSurface() || !m_conversation || !m_source || m_sheetOwner) return;
    // Texts of a conversation not accepted yet are shown without being marked read.
    if (m_source->consent(m_conversation) != BitchatPrivateConsent::accepted) return;
    const std::uint64_t generation = m_generation;
    const std::shared_ptr<const void> conversation = m_conversation;
    const std::uint64_t revision = m_visibilityRevision;
    // The lines are found in one walk of the item tree: a search of the
    // tree for each row's line would make a pass over every row cost the
    // square of the rows (all of them are items at once).
    QQuickItem* viewport = shownItem(m_view, QStringLiteral("private-reading-viewport"));
    QHash<QString, QQuickItem*> lines;
    if (viewport != nullptr) collectLines(viewport, lines);
    const auto shown = [this, viewport, &lines](const QString& key) {
        return m_ui && linePainted(viewport, lines.value(key), *m_ui);
    };
    for (const SqlRow& row : m_privateRows) {
        // Own messages need no read, and voice and photo rows are handled when they are opened,
        // through the gate that runOpen() builds.
        if (privateRowOutgoing(row) || row.get("message_type").optionalInteger().value_or(0) != 0) continue;
        const std::string id = row.get("message_id").optionalText().value_or("");
        const QStringList keys = bitchatReadLineKeys(row);
        const std::shared_ptr<const int> received = m_source->receivedRevision(conversation, id);
        if (keys.isEmpty() || !received) continue;
        // One visible line is enough to count a long text as seen; none_of() skips it only when no
        // line is painted.
        if (std::none_of(keys.begin(), keys.end(), shown)) continue;
        if (m_readsInFlight.count(id) > 0) continue;
        const auto asked = m_readRequests.find(id);
        // The same received revision at the same visibility revision was already asked for.
        // Without this, each frame would repeat a read that was refused; a scroll or a return to
        // the page raises the number and allows another.
        if (asked != m_readRequests.end() && asked->second.first == received && asked->second.second == revision) {
            continue;
        }
        m_readRequests[id] = {received, revision};
        m_readsInFlight.insert(id);
        const QPointer<BitchatPrivatePageScreen> self(this);
        const std::weak_ptr<const int> weakReceived = received;
        // The source can ask this later than the call, so everything is tested afresh, including
        // that a line is still painted. Holding the received revision weakly and comparing objects
        // makes the check fail once the message has been replaced.
        BitchatPrivateSource::Check visible = [self, generation, conversation, id, keys, weakReceived] {
            if (!self || !self->attached() || !self->readingSurface() || self->m_generation != generation) return false;
            if (self->m_conversation != conversation) return false;
            const auto held = weakReceived.lock();
            if (!held || self->m_source->receivedRevision(conversation, id) != held) return false;
            return std::any_of(keys.begin(), keys.end(), [&self](const QString& key) { return self->painted(key); });
        };
        SharedResult<bool> reading = SharedResult<bool>::fromTask(m_source->read(conversation, id, visible));
        const auto token = m_tasks.token();
        m_tasks.start(
            [self, id, reading, token]() -> QCoro::Task<void> {
                try {
                    co_await reading.wait(token);
                } catch (const OperationCancelled&) {
                    throw;
                } catch (...) {
                    // A refused read is asked again after the next change.
                }
                // The id is released after success and failure alike, or a refused read could not
                // be asked again.
                if (self) self->m_readsInFlight.erase(id);
            },
            "Bitchat private read");
    }
}

// --- media -------------------------------------------------------------------------------------

std::shared_ptr<const void> BitchatPrivatePageScreen::beginFlow() {
    // Media flows take the same m_busyToken as perform(), so photo, voice and other operations
    // exclude each other. They do not run inside perform(), whose token needs the page in front
    // and would lapse as soon as the media page covers it.
    auto flow = std::make_shared<const int>(0);
    m_busyToken = flow;
    m_statusText.reset();
    rebuild();
    return flow;
}

void BitchatPrivatePageScreen::endFlow(const std::shared_ptr<const void>& flow) {
    // Releases the page only for its own flow, so one that ends late does not free the page while
    // something newer holds it.
    if (!attached() || m_busyToken != flow) return;
    m_busyToken.reset();
    rebuild();
    refresh();
}

bool BitchatPrivatePageScreen::mediaPreconditions() const {
    if (m_busyToken || !surface() || !m_conversation || !m_source || !readPasses()) return false;
    if (m_source->consent(m_conversation) != BitchatPrivateConsent::accepted) return false;
    // Media is refused while a draft of any kind waits. The drafts are read from the source now,
    // as one may have appeared since the last refresh.
    const BitchatPrivateDrafts drafts = m_source->drafts(m_conversation);
    return drafts.outbox && !drafts.any();
}

void BitchatPrivatePageScreen::choosePhoto(int builtGeneration) {
    if (!gesture(builtGeneration)) return;
    const SharedResult<void> choosing = chooseImage();
}

void BitchatPrivatePageScreen::recordVoiceNote(int builtGeneration) {
    if (!gesture(builtGeneration)) return;
    const SharedResult<void> recording = recordVoice();
}

void BitchatPrivatePageScreen::openMedia(qint64 sequence, int builtGeneration) {
    if (!gesture(builtGeneration)) return;
    // The row is looked up again by its sequence, so a message hidden or removed since the card
    // was built opens nothing. Text rows are found but have nothing to open.
    for (const SqlRow& row : visibleRows()) {
        if (row.get("sequence").optionalInteger() != sequence) continue;
        const std::int64_t kind = row.get("message_type").optionalInteger().value_or(0);
        if (kind == 2) {
            const SharedResult<void> opening = openImage(row);
        } else if (kind == 1) {
            const SharedResult<void> opening = openVoice(row);
        }
        return;
    }
}

SharedResult<void> BitchatPrivatePageScreen::chooseImage() {
    if (!mediaPreconditions() || !m_source->outboxUsesImages(m_conversation)) return SharedResult<void>::completed();
    // Captured before the task starts, so the purpose belongs to the conversation the user pressed
    // the button in.
    std::function<bool()> purpose = m_source->captureImagePurpose(m_conversation);
    return m_tasks.run([this, conversation = m_conversation, purpose]() { return runChooseImage(conversation, purpose); },
                       "Bitchat private photo");
}

QCoro::Task<void> BitchatPrivatePageScreen::runChooseImage(std::shared_ptr<const void> conversation,
                                                          std::function<bool()> purpose) {
    const std::function<bool()> surfaceNow = captureSurface();
    const std::string fileName = bitchat::createBitchatImageFileName();
    const std::shared_ptr<const void> flow = beginFlow();
    const QPointer<BitchatPrivatePageScreen> self(this);
    BitchatPrivateSource* source = m_source.get();
    const std::weak_ptr<const void> weakConversation = conversation;
    BitchatPrivateMediaPage page;
    page.title = nickname();
    // Opening asks for this page in front, which holds until the photo page is up. The owner check
    // below leaves that out, since it must go on passing while the photo page covers this one.
    page.opening = [surfaceNow, purpose] { return surfaceNow() && purpose && purpose(); };
    page.owner = [self, source, weakConversation, purpose] {
        const auto held = weakConversation.lock();
        return self && self->attached() && self->m_source.get() == source && held && held == self->m_conversation &&
               purpose && purpose();
    };
    try {
        const bool sent =
            co_await SharedResult<bool>::fromTask(m_source->showImageSending(conversation, page, fileName, m_view))
                .wait(m_tasks.token());
        // After a sent photo the newest page is shown; endFlow() then refreshes from there.
        if (sent && attached()) m_beforeSequence.reset();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // The photo page tells its own failures.
    }
    if (!self) co_return;
    endFlow(flow);
}

SharedResult<void> BitchatPrivatePageScreen::recordVoice() {
    if (!mediaPreconditions()) return SharedResult<void>::completed();
    std::function<bool()> purpose = m_source->captureVoicePurpose(m_conversation);
    // The purpose is tested here so that runRecordVoice() can call it without asking for null.
    if (!purpose || !purpose()) return SharedResult<void>::completed();
    return m_tasks.run([this, conversation = m_conversation, purpose]() { return runRecordVoice(conversation, purpose); },
                       "Bitchat private voice note");
}

QCoro::Task<void> BitchatPrivatePageScreen::runRecordVoice(std::shared_ptr<const void> conversation,
                                                          std::function<bool()> purpose) {
    const std::shared_ptr<SocialProfileAction> token = action(conversation, true);
    const std::string fileName = bitchat::createBitchatVoiceFileName();
    const std::shared_ptr<const void> flow = beginFlow();
    const QPointer<BitchatPrivatePageScreen> self(this);
    BitchatPrivateMediaPage page;
    page.title = nickname();
    // The token serves for opening only, because it needs this page in front. Once the capture
    // page covers it, the purpose alone says whether recording may go on.
    page.opening = [token, purpose] { return token->current() && purpose(); };
    page.owner = purpose;
    try {
        const bool sent = co_await SharedResult<bool>::fromTask(m_source->showVoiceCapture(conversation, page, fileName))
                              .wait(m_tasks.token());
        if (sent && attached()) m_beforeSequence.reset();
    } catch (const OperationCancelled&) {
        token->retire();
        throw;
    } catch (...) {
        // Set before endFlow(), whose rebuild() brings the message onto the page.
        if (attached()) m_statusText = m_texts.error_generic();
    }
    token->retire();
    if (!self) co_return;
    endFlow(flow);
}

SharedResult<void> BitchatPrivatePageScreen::openImage(const SqlRow& row) {
    if (!imagesAllowed()) return SharedResult<void>::completed();
    // No live conversation is asked for: stored media of a historical page can be opened too, as
    // persona and noise are enough to find it.
    if (m_busyToken || !surface() || !readPasses() || !m_persona || !m_noise || !m_source) {
        return SharedResult<void>::completed();
    }
    return m_tasks.run([this, row]() { return runOpen(row, true); }, "Bitchat private photo view");
}

SharedResult<void> BitchatPrivatePageScreen::openVoice(const SqlRow& row) {
    if (m_busyToken || !surface() || !readPasses() || !m_persona || !m_noise || !m_source) {
        return SharedResult<void>::completed();
    }
    return m_tasks.run([this, row]() { return runOpen(row, false); }, "Bitchat private voice view");
}

QCoro::Task<void> BitchatPrivatePageScreen::runOpen(SqlRow row, bool image) {
    const QPointer<BitchatPrivatePageScreen> self(this);
    BitchatPrivateSource* source = m_source.get();
    const std::function<bool()> read = m_readCapture;
    const std::shared_ptr<const void> conversation = m_conversation;
    // Both callers have tested that persona and noise are set. They are copied, so the check below
    // can tell if the page changes to others.
    const std::string persona = *m_persona;
    const std::string noise = *m_noise;
    const std::string messageId = row.get("message_id").optionalText().value_or("");
    const bool outgoing = privateRowOutgoing(row);
    const std::function<bool()> surfaceNow = captureSurface();
    // Only an incoming message in the current conversation gets a revision. Without one, no
    // conversation and no read gate are passed on, so looking at own or historical media marks
    // nothing read.
    const std::shared_ptr<const int> received =
        !outgoing && conversation && source->conversationCurrent(conversation)
            ? source->receivedMediaRevision(conversation, messageId, image)
            : nullptr;
    // The viewing check: the page, its runtime, the private generation, the
    // same keys, the peer not blocked and the message not hidden.
    std::function<bool()> viewing = [self, source, read, persona, noise, row, image] {
        if (!self || !self->attached() || self->m_source.get() != source || !read || !read()) return false;
        if (image && !source->mayUseImages()) return false;
        if (self->m_persona != persona || self->m_noise != noise || self->blocked()) return false;
        return !source->hidden(row, persona, noise);
    };
    BitchatPrivateMediaView media;
    media.page.title = nickname();
    media.page.opening = [surfaceNow, viewing] { return surfaceNow() && viewing(); };
    media.page.owner = viewing;
    media.image = image;
    media.messageId = messageId;
    media.outgoing = outgoing;
    media.persona = persona;
    media.noise = noise;
    media.saveTitle = m_texts.saveFile();
    if (received) {
        media.conversation = conversation;
        const std::weak_ptr<const int> weakReceived = received;
        const std::weak_ptr<const void> weakConversation = conversation;
        // Wraps the viewer's own condition: a read passes only while the viewer allows it, the
        // page may still show the item, and the conversation and the received revision are the
        // same objects as when it was opened.
        media.readGate = [self, source, viewing, weakReceived, weakConversation, messageId,
                          image](std::function<bool()> controller) -> std::function<bool()> {
            return [self, source, viewing, weakReceived, weakConversation, messageId, image, controller] {
                if (!viewing() || !controller || !controller()) return false;
                const auto held = weakConversation.lock();
                if (!self || !held || held != self->m_conversation || !source->conversationCurrent(held)) return false;
                const auto revision = weakReceived.lock();
                return revision && source->receivedMediaRevision(held, messageId, image) == revision;
            };
        };
    }
    const std::shared_ptr<const void> flow = beginFlow();
    try {
        co_await SharedResult<void>::fromTask(m_source->showMedia(std::move(media), m_view)).wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // A failure is not shown when the viewing was no longer allowed, as closing the media page
        // was then the expected end.
        if (attached() && viewing()) m_statusText = m_texts.error_generic();
    }
    if (!self) co_return;
    endFlow(flow);
}

// --- the message cards and their actions ------------------------------------------------------

std::vector<BitchatPrivateAction> BitchatPrivatePageScreen::actionsFor(const SqlRow& row) const {
    BitchatPrivateActionContext context;
    context.acceptedConversation =
        m_conversation && m_source && m_source->consent(m_conversation) == BitchatPrivateConsent::accepted;
    context.noiseKnown = m_noise.has_value();
    context.blocked = blocked();
    return bitchatPrivateActions(m_texts, row, context);
}

void BitchatPrivatePageScreen::openActions(qint64 sequence, int builtGeneration) {
    if (!gesture(builtGeneration)) return;
    for (const SqlRow& row : visibleRows()) {
        if (row.get("sequence").optionalInteger() == sequence) {
            const SharedResult<void> shown = showMessageActions(row);
            return;
        }
    }
}

SharedResult<void> BitchatPrivatePageScreen::showMessageActions(const SqlRow& row) {
    // m_sheetOwner keeps a second sheet from opening over the first.
    if (m_busyToken || !surface() || !readPasses() || m_sheetOwner) return SharedResult<void>::completed();
    return m_tasks.run([this, row]() { return runActions(row); }, "Bitchat private actions");
}

namespace {

// The delivery state is not compared, so a message that becomes delivered while its sheet is open
// remains the same one; a changed body does not.
bool sameMessage(const SqlRow& a, const SqlRow& b) {
    return a.get("sequence").optionalInteger() == b.get("sequence").optionalInteger() &&
           a.get("message_id").optionalText() == b.get("message_id").optionalText() &&
           a.get("outgoing").optionalInteger() == b.get("outgoing").optionalInteger() &&
           a.get("body").optionalText() == b.get("body").optionalText();
}

}  // namespace

QCoro::Task<void> BitchatPrivatePageScreen::runActions(SqlRow row) {
    const QPointer<BitchatPrivatePageScreen> self(this);
    const std::weak_ptr<const BitchatPrivatePageConfig> config = m_config;
    const std::optional<std::uint64_t> route = m_route;
    const std::function<bool()> read = m_readCapture;
    const std::optional<std::string> persona = m_persona;
    const std::optional<std::string> noise = m_noise;
    const std::weak_ptr<const void> conversation = m_conversation;
    const bool withConversation = m_conversation != nullptr;
    // Once it failed it fails for good: a row that came back is another
    // sheet's business.
    auto failed = std::make_shared<bool>(false);
    std::function<bool()> check = [self, config, route, read, persona, noise, conversation, withConversation, row,
                                   failed] {
        if (*failed) return false;
        const bool passes = [&] {
            if (!self || !self->attached() || config.lock() != self->m_config || self->m_route != route) return false;
            if (!read || !read() || self->m_persona != persona || self->m_noise != noise) return false;
            const std::shared_ptr<const void> held = conversation.lock();
            // A sheet opened without a conversation lapses when one appears, and one opened in a
            // conversation lapses when it is replaced. The actions offered depended on which it
            // was.
            if (withConversation ? held != self->m_conversation : self->m_conversation != nullptr) return false;
            return std::any_of(self->m_privateRows.begin(), self->m_privateRows.end(),
                               [&row](const SqlRow& kept) { return sameMessage(kept, row); });
        }();
        if (!passes) *failed = true;
        return passes;
    };
    // The choice is only noted while the sheet is open and carried out after it has closed,
    // because messageAction() needs this page in front again.
    auto chosen = std::make_shared<std::optional<std::pair<QString, std::uint64_t>>>();
    const auto token = std::make_shared<const int>(0);
    m_sheetOwner = token;
    BitchatPrivateActionsConfig sheet;
    sheet.nickname = nickname();
    sheet.actions = actionsFor(row);
    sheet.isCurrent = check;
    sheet.onChoice = [self, chosen, check](const QString& key) {
        // The generation at the time of the choice is kept with it, so a choice is dropped if the
        // page's guards end between the tap and the closing.
        if (self && key != QStringLiteral("cancel") && check()) *chosen = std::make_pair(key, self->m_generation);
    };
    // The sheet's check reads the page: it looks again once the page has
    // taken the runtime's change in.
    sheet.notifier = this;
    auto state = std::make_unique<BitchatPrivateActionsState>(*m_navigator, m_texts, std::move(sheet), m_lifecycle);
    m_sheetState = state.get();
    // Frees the sheet on each way out, a failed push included. Otherwise markVisible() would go on
    // treating the sheet as open, and no further sheet could be shown.
    struct Done {
        QPointer<BitchatPrivatePageScreen> self;
        std::shared_ptr<const int> token;
        ~Done() {
            if (!self) return;
            if (self->m_sheetOwner == token) self->m_sheetOwner.reset();
            if (!self->attached()) return;
            ++self->m_visibilityRevision;
            self->scheduleRead();
        }
    } done{self, token};
    const auto pushed = m_navigator->push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kBitchatPrivateActionsUrl)),
                                          {{QStringLiteral("state"), QVariant::fromValue<QObject*>(state.get())}});
    if (!pushed) co_return;
    state->attach(pushed->id);
    auto closing = m_navigator->routeClosed(*pushed, state);
    co_await closing;
    if (!self) co_return;
    if (*chosen && m_sheetOwner == token && check() && m_generation == (*chosen)->second && surface()) {
        m_sheetOwner.reset();
        const SharedResult<void> acting = messageAction(row, (*chosen)->first);
    }
}

SharedResult<void> BitchatPrivatePageScreen::messageAction(const SqlRow& row, const QString& key) {
    if (!surface() || !readPasses()) return SharedResult<void>::completed();
    return m_tasks.run([this, row, key]() { return runMessageAction(row, key); }, "Bitchat private message action");
}

QCoro::Task<void> BitchatPrivatePageScreen::runMessageAction(SqlRow row, QString key) {
    if (key == QStringLiteral("copy")) {
        const std::function<bool()> capture = captureSurface();
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(QString::fromStdString(row.get("body").optionalText().value_or("")));
        }
        // The text is copied in either case; the short message appears only if the page is still
        // in front to show it.
        if (attached() && capture()) {
            m_snack = Snack{m_texts.messageCopied(), false, std::nullopt, {}, {}, m_generation};
            rebuild();
        }
        co_return;
    }
    if (key == QStringLiteral("block") || key == QStringLiteral("unblock")) {
        co_await moderate(key == QStringLiteral("block"), std::nullopt).wait(m_tasks.token());
        co_return;
    }
    if (key == QStringLiteral("retry")) {
        const std::shared_ptr<const void> conversation = m_conversation;
        if (!conversation || !m_source || !m_source->drafts(conversation).outbox) co_return;
        const QPointer<BitchatPrivatePageScreen> self(this);
        const std::string id = row.get("message_id").optionalText().value_or("");
        const std::int64_t kind = row.get("message_type").optionalInteger().value_or(0);
        co_await perform(
            [self, conversation, id, kind](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
                if (!self || !self->m_source) co_return;
                co_await self->m_source->retryMessage(conversation, id, kind, token);
            },
            conversation, true)
            .wait(m_tasks.token());
        co_return;
    }
    // Hiding and reporting take the same path, which hides the message on this side and offers to
    // undo it.
    if ((key == QStringLiteral("hide") || key == QStringLiteral("report")) && m_persona && m_noise) {
        co_await runHide(std::move(row), *m_persona, *m_noise);
    }
}

QCoro::Task<void> BitchatPrivatePageScreen::runHide(SqlRow row, std::string persona, std::string noise) {
    const std::uint64_t generation = m_generation;
    const QPointer<BitchatPrivatePageScreen> self(this);
    // Set after setHidden() has returned. perform() completes in the same way when it was refused
    // or failed, so without this flag the undo would be offered for a message that was not hidden.
    auto hid = std::make_shared<bool>(false);
    co_await perform([self, row, persona, noise, hid](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
        if (!self || !self->m_source || !token->claim()) co_return;
        co_await self->m_source->setHidden(row, persona, noise, true);
        *hid = true;
    }).wait(m_tasks.token());
    if (!*hid || !attached() || m_generation != generation || !surface()) co_return;
    // The row, persona, noise and generation are kept for undoHide(), as the hidden row no longer
    // appears among the visible ones and the page may have moved on.
    m_snack = Snack{m_texts.communityReportQueued(), true, row, persona, noise, generation};
    refresh();
}

void BitchatPrivatePageScreen::undoHide(int builtGeneration) {
    if (!gesture(builtGeneration) || !m_snack || !m_snack->undo || !m_snack->row) return;
    if (m_generation != m_snack->generation) return;
    // Copied before the snack is dropped, since the operation outlives this call and needs the row
    // and its keys.
    const Snack snack = *m_snack;
    m_snack.reset();
    const QPointer<BitchatPrivatePageScreen> self(this);
    const SharedResult<void> showing =
        perform([self, snack](std::shared_ptr<SocialProfileAction> token) -> QCoro::Task<void> {
            if (!self || !self->m_source || !token->claim()) co_return;
            co_await self->m_source->setHidden(*snack.row, snack.persona, snack.noise, false);
        });
    // perform() rebuilds only if it starts; this takes the snack off the page in the other case
    // too.
    rebuild();
}

void BitchatPrivatePageScreen::dismissSnack() {
    if (!m_snack) return;
    m_snack.reset();
    rebuild();
}

// --- the notification view -----------------------------------------------------------------

void BitchatPrivatePageScreen::syncNotificationView() {
    if (!m_ui) return;
    // The view is handed out only while the page is in front with a live conversation. In other
    // cases it is withdrawn, so notifications do not take a covered page for one the user is
    // looking at.
    if (!attached() || !m_conversation || !m_persona || !m_noise || !surface()) {
        withdrawNotificationView();
        return;
    }
    // The view's check reads the page and the conversation as they are at
    // each use: handing the same view again changes nothing, and every
    // hand-over makes the notifications look at their notice again.
    HandedView handed{*m_persona, *m_noise, m_conversation.get()};
    if (m_handedView && *m_handedView == handed) return;
    const QPointer<BitchatPrivatePageScreen> self(this);
    const std::weak_ptr<const void> conversation = m_conversation;
    m_handingView = true;
    m_ui->setBitchatView(m_owner, BitchatView{QString(), QString::fromStdString(*m_persona),
                                              QString::fromStdString(*m_noise), [self, conversation] {
                                                  return self && self->surface() &&
                                                         self->conversationLive(conversation.lock());
                                              }});
    m_handingView = false;
    m_handedView = std::move(handed);
}

void BitchatPrivatePageScreen::withdrawNotificationView() {
    // The check asks surface() and the conversation at each use, so the view stops counting at
    // once, even before the next sync withdraws it.
    m_handedView.reset();
    if (m_ui) m_ui->clearBitchatView(m_owner);
}

QVariantMap BitchatPrivatePageScreen::texts() const {
    return {
        {QStringLiteral("verified"), QStringLiteral("Bitchat \u00b7 ") + m_texts.unverifiedContact()},
        {QStringLiteral("notice"), m_texts.bitchatTextNotice()},
        {QStringLiteral("external"), m_texts.bitchatExternalNotice()},
        {QStringLiteral("block"), m_texts.block_user()},
        {QStringLiteral("unblock"), m_texts.unblock()},
        {QStringLiteral("mute"), m_texts.communityHideAuthor()},
        {QStringLiteral("unmute"), m_texts.communityUnmute()},
        {QStringLiteral("retry"), m_texts.retryAction()},
        {QStringLiteral("choiceFailure"), m_texts.bitchatLocalChoiceFailure()},
        {QStringLiteral("voice"), m_texts.voiceMessageLabel()},
        {QStringLiteral("photo"), m_texts.socialProfilePhoto()},
        {QStringLiteral("pending"), m_texts.messagePendingLabel()},
        {QStringLiteral("generic"), m_texts.error_generic()},
        {QStringLiteral("retrySending"), m_texts.retryMessageAction()},
        {QStringLiteral("cancel"), m_texts.cancel()},
        {QStringLiteral("connection"), m_texts.error_connection()},
        {QStringLiteral("working"), m_texts.findingWorking()},
        {QStringLiteral("start"), m_texts.startConversation()},
        {QStringLiteral("newConversation"), m_texts.newConversation()},
        {QStringLiteral("hint"), m_texts.messageInputHint()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
        {QStringLiteral("actions"), m_texts.messageActions()},
        {QStringLiteral("openVoice"), m_texts.bitchatOpenVoiceAction()},
        {QStringLiteral("showPhoto"), m_texts.socialProfileShowPhoto()},
        {QStringLiteral("choosePhoto"), m_texts.socialProfileChoosePhoto()},
        // The toolkit's own labels.
        {QStringLiteral("previousPage"), QStringLiteral("Previous page")},
        {QStringLiteral("lastPage"), QStringLiteral("Last page")},
    };
}

// --- opening ---------------------------------------------------------------------------------

QCoro::Task<void> showBitchatPrivatePage(std::shared_ptr<AppUi> ui, BitchatPrivateSourceFactory sources,
                                         BitchatPrivatePageConfig config) {
    if (!ui || ui->root() == nullptr || !ui->root()->isMounted()) co_return;
    Navigator& navigator = screensRootOf(*ui).navigator();
    auto screen = std::make_unique<BitchatPrivatePageScreen>(navigator, ui, sources ? sources() : nullptr,
                                                             std::move(config));
    // "New" opens the same peer's live conversation on a page of its own.
    const std::weak_ptr<AppUi> weakUi = ui;
    screen->setOpener([weakUi, sources](BitchatPrivatePageConfig next) {
        const auto held = weakUi.lock();
        if (!held) return;
        if (held->root() == nullptr) return;
        screensRootOf(*held).navigator().startScreen(
            [held, sources, next = std::move(next)]() { return showBitchatPrivatePage(held, sources, next); },
            "Bitchat private page");
    });
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBitchatPrivatePageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(screen.get())}});
    if (!pushed) co_return;
    screen->attach(pushed->id);
    auto closing = navigator.routeClosed(*pushed, screen);
    co_await closing;
}

QCoro::Task<void> showBitchatPrivatePage(AppServices& services, BitchatPrivatePageConfig config) {
    if (!services.contains<AppUi>()) co_return;
    co_await showBitchatPrivatePage(
        services.read<AppUi>(), [&services] { return bitchatRuntimePrivateSource(services); }, std::move(config));
}

}  // namespace ulvox
