/*
 * Drives the page of one public Bitchat room: it pages through stored rows, offers them to the
 * view as variant maps, and runs sends, media pages and per-author choices as coroutines in one
 * task scope. refresh() is the hub: it adopts the source's current room, advances the serials,
 * signals a rebuild and starts load() unless a pass is already running. View controls hand back
 * the serials they were built with, gesture() compares them, and the started method then checks
 * the state again. Work in the room carries a token from action() that ties it to the page, room
 * and optionally radio it began with; when the work ends the token is retired and refresh() runs.
 * Nothing loads until attach() has supplied the route, and detach() ends the page for good.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_room_page_screen.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QUrl>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_output_native.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/screens/bitchat/bitchat_image_state.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_media.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_source.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_controller.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_screen.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_screen.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/screens/bitchat/bitchat_text_preview_screen.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {
namespace {

// Bitchat pages and lists hold at most this many entries.
constexpr std::size_t kPageRows = 256;
// The longest public text the composer takes, in UTF-8 bytes.
constexpr qsizetype kDraftBytes = 2048;
// runSend() compares this with the text of a StateError, so it must match the thrown message
// exactly. With any other text the user sees the connection failure instead of the request to
// wait.
constexpr const char* kPublicRateLimit = "Public rate limit";

// Rows are compared by value because a reload replaces the row objects. Two absent values count as
// equal, so rows that both lack a message_id can still match on the other three columns. The
// message type is left to hasDisplayedRow().
bool sameRow(const SqlRow& a, const SqlRow& b) {
    return a.get("sequence").optionalInteger() == b.get("sequence").optionalInteger() &&
           a.get("persona").optionalText() == b.get("persona").optionalText() &&
           a.get("author").optionalText() == b.get("author").optionalText() &&
           a.get("message_id").optionalText() == b.get("message_id").optionalText();
}

}  // namespace

// Null lifecycle and haptics fall back to the shared instances. A null source is accepted too: the
// page then has no room and noticeText() reports a failed connection.
BitchatRoomPageScreen::BitchatRoomPageScreen(AppServices& services, Navigator& navigator,
                                             std::unique_ptr<BitchatRoomSource> source,
                                             AppLifecycleBinding* lifecycle, HapticFeedback* haptics, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_navigator(&navigator),
      m_source(std::move(source)),
      m_haptics(haptics != nullptr ? haptics : &HapticFeedback::shared()),
      m_texts(graphTexts(services)),
      m_lifecycle(lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance()) {
    // Read once here because the signal below reports only later changes; without it the page
    // would not know the state it was opened in.
    m_lifecycleState = m_lifecycle->state();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_lifecycleState = state;
        syncSurface();
        // A preview or a media page that outlives a trip to the background
        // can no longer land.
        if (state != AppLifecycleState::resumed) raise();
        rebuild();
    });
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] {
        syncSurface();
        rebuild();
    });
    connect(&navigator, &Navigator::depthChanged, this, &BitchatRoomPageScreen::routeChanged);
    // The navigator reports this for other routes as well, so the id is compared first. Before
    // attach() there is no route and the signal is ignored.
    connect(&navigator, &Navigator::coveredChanged, this, [this](quint64 id, bool) {
        if (m_route && *m_route == id) routeChanged();
    });
    if (m_source) connect(m_source.get(), &BitchatRoomSource::changed, this, &BitchatRoomPageScreen::refresh);
}

// detach() runs here in case it was not called earlier; a second call returns at once.
BitchatRoomPageScreen::~BitchatRoomPageScreen() { detach(); }

// The route id exists only after the push, hence a step apart from the constructor. Until
// m_dependenciesReady is set, syncSurface() counts nothing, and refresh() returns early because
// attached() is false without a route.
void BitchatRoomPageScreen::attach(std::uint64_t route) {
    m_route = route;
    m_dependenciesReady = true;
    refresh();
}

void BitchatRoomPageScreen::detach() {
    if (m_detached) return;
    // Set before the rest so that attached() is already false while raise() runs and while
    // unfinished tasks unwind. Their guarded status writes and refreshes then do nothing.
    m_detached = true;
    raise();
    if (m_lifecycle) disconnect(m_lifecycle, nullptr, this, nullptr);
    if (m_navigator) disconnect(m_navigator, nullptr, this, nullptr);
    disconnect(qGuiApp, nullptr, this, nullptr);
    if (m_source) disconnect(m_source.get(), nullptr, this, nullptr);
}

void BitchatRoomPageScreen::routeChanged() {
    if (m_detached) return;
    syncSurface();
    rebuild();
}

void BitchatRoomPageScreen::rebuild() { Q_EMIT changed(); }

// The weaker of the two page guards: the route must still be in the navigator, but focus and the
// lifecycle state play no part. Coroutines use it after a wait to decide whether the page may
// still be written to.
bool BitchatRoomPageScreen::attached() const {
    return !m_detached && m_route.has_value() && m_navigator && m_navigator->contains(*m_route);
}

// --- the guards -----------------------------------------------------------------------

bool BitchatRoomPageScreen::surface() const {
    // The stronger guard, asked before user actions start: the route is current, the application
    // is resumed and it has the focus. A lifecycle state that is not known yet does not block.
    if (!attached() || !m_navigator || !m_navigator->isCurrent(*m_route)) return false;
    if (m_lifecycleState && *m_lifecycleState != AppLifecycleState::resumed) return false;
    return appHasForegroundFocus({}, true);
}

// Counts each change of surface() in either direction. If a button was built at generation 4,
// losing the focus makes it 5 and regaining it 6, so the old button stays refused even though the
// page is in front again.
void BitchatRoomPageScreen::syncSurface() {
    if (!m_dependenciesReady) return;
    const bool shown = surface();
    // An unchanged answer must not count, or every refresh would invalidate the controls the view
    // has already built.
    if (shown == m_surfaceShown) return;
    m_surfaceShown = shown;
    ++m_surfaceGeneration;
}

// The number the view stores in its writing controls. Zero means no usable radio: there is no
// room, the remembered token has expired, or the room no longer owns it. gesture() refuses zero
// for writing.
int BitchatRoomPageScreen::radioSerial() const {
    if (!m_shownRoom) return 0;
    const auto seen = m_seenRadio.lock();
    return seen && m_shownRoom->ownsRadio(seen) ? m_radioSerial : 0;
}

// Checks that a control still belongs to what is on the screen. The three numbers are the serials
// from when the view built it; a control built for room serial 2 is refused once the room is
// number 3. With writing false the radio number is ignored, so those callers pass 0.
bool BitchatRoomPageScreen::gesture(int builtSurface, int builtRoom, int builtRadio, bool writing) const {
    if (!surface() || builtSurface != m_surfaceGeneration || builtRoom != m_roomSerial) return false;
    if (!writing) return true;
    if (!m_shownRoom || builtRadio == 0 || builtRadio != m_radioSerial) return false;
    const auto seen = m_seenRadio.lock();
    // The matching serial alone is not enough: the radio may have gone since the last refresh(),
    // which is where the serial advances.
    return seen && m_shownRoom->ownsRadio(seen);
}

// Asked after a wait, before results are stored: the room may have been replaced or have ended
// while its page was being read.
bool BitchatRoomPageScreen::roomLive(const std::shared_ptr<bitchat::BitchatPublicRoom>& room) const {
    return attached() && room && room == m_shownRoom && room->current();
}

// Builds the token that the room's operations receive. It holds the page, room and radio weakly,
// so a token kept by a slow operation does not prolong their lives. Without a radio it covers
// actions that only touch local data, such as hiding a message.
std::shared_ptr<SocialProfileAction> BitchatRoomPageScreen::action(
    const std::shared_ptr<bitchat::BitchatPublicRoom>& room, const std::shared_ptr<bitchat::BitchatRoomRadio>& radio) {
    QPointer<BitchatRoomPageScreen> self(this);
    const std::uint64_t generation = m_generation;
    std::weak_ptr<bitchat::BitchatPublicRoom> weakRoom = room;
    std::weak_ptr<bitchat::BitchatRoomRadio> weakRadio = radio;
    // Kept as its own flag because an expired weak pointer looks the same as one that was never
    // set. Without it, a send whose radio had gone would pass as an action that needs no radio.
    const bool withRadio = radio != nullptr;
    return std::make_shared<SocialProfileAction>([self, generation, weakRoom, weakRadio, withRadio] {
        if (!self || !self->surface() || self->m_generation != generation) return false;
        const auto held = weakRoom.lock();
        // Asks the source for its room instead of reading m_shownRoom, so a replaced room stops
        // the action even before refresh() has taken the new one over.
        if (!held || !self->m_source || self->m_source->room() != held || !held->current()) return false;
        if (!withRadio) return true;
        const auto heldRadio = weakRadio.lock();
        return heldRadio && held->ownsRadio(heldRadio);
    });
}

// Confirms that a row taken from the view is still among the loaded ones. A given kind must match
// as well: openImage() passes 2, so a row whose stored type is 1 is refused. Without a kind the
// row's own type is used.
bool BitchatRoomPageScreen::hasDisplayedRow(const SqlRow& row, std::optional<std::int64_t> kind) const {
    const std::optional<std::int64_t> wanted = kind ? kind : row.get("message_type").optionalInteger();
    for (const SqlRow& shown : m_publicRows) {
        if (sameRow(shown, row) && shown.get("message_type").optionalInteger() == wanted) return true;
    }
    return false;
}

// --- the refresh and the load ------------------------------------------------------------

void BitchatRoomPageScreen::refresh() {
    if (!attached()) return;
    syncSurface();
    std::shared_ptr<bitchat::BitchatPublicRoom> room = m_source ? m_source->room() : nullptr;
    // Everything below belongs to one room: cursors, rows and the message that can be unhidden.
    // Keeping it would page the new room from the old room's sequence numbers. m_choicesOpen
    // stays, so an open choice list is loaded again for the new room.
    if (room != m_shownRoom) {
        raise();
        m_shownRoom = std::move(room);
        ++m_roomSerial;
        m_publicRows.clear();
        m_localChoices.clear();
        m_choicesAfter.clear();
        m_nextChoicesAfter.reset();
        m_olderSequence.reset();
        m_beforeSequence.reset();
        m_followLatest = false;
        m_hiddenMessage.reset();
    }
    if (m_shownRoom) {
        const auto token = m_shownRoom->radioToken();
        // A changed token advances the serial, so a control built under the earlier radio is
        // refused for writing even when the room gets a new radio at once. With no token now and
        // the remembered one expired, both sides are null and nothing advances; radioSerial()
        // already answers 0 then.
        if (token != m_seenRadio.lock()) {
            m_seenRadio = token;
            ++m_radioSerial;
        }
    }
    rebuild();
    // Set before looking at the running pass. A pass in progress sees the flag at its end and goes
    // round again, so several refreshes during one read cost a single further pass.
    m_reloadRequested = true;
    // A pass that ends before its first wait has already cleared the slot
    // when run() hands its result over.
    if (!m_loading || m_loading->isFinished()) {
        m_loading = m_tasks.run([this]() -> QCoro::Task<void> { return load(); }, "Bitchat room load");
    }
}

// One pass reads the room page and, if the list is open, the local choices. It works on copies of
// the room and cursors taken at the start and stores a result only if they still match after the
// wait.
QCoro::Task<void> BitchatRoomPageScreen::load() {
    // Frees the slot on every way out, including cancellation, so that the next refresh() can
    // start a new pass.
    struct Clear {
        BitchatRoomPageScreen* self;
        ~Clear() { self->m_loading.reset(); }
    } clear{this};
    for (;;) {
        // Cleared before the copies are taken. A refresh() that arrives during a wait sets it
        // again and is answered by another round; clearing it later could lose that request.
        m_reloadRequested = false;
        const std::shared_ptr<bitchat::BitchatPublicRoom> room = m_shownRoom;
        const std::optional<std::int64_t> before = m_beforeSequence;
        const std::string after = m_choicesAfter;
        if (!room || !room->current()) co_return;
        try {
            bitchat::BitchatRoomHistoryPage page = co_await room->page(before).wait(m_tasks.token());
            // A page read for an earlier cursor is dropped here. The call that moved the cursor
            // also ran refresh(), so the loop reads the right page next.
            if (roomLive(room) && m_beforeSequence == before) {
                // Decided before rebuild(), while the reported position still describes the old
                // rows. The view follows only on the newest page, and only after a sent text,
                // before it has first reported a position, or when the reader was at the end.
                const bool follow =
                    !m_beforeSequence && (m_followLatest || !m_historyPositioned || m_historyAtEnd);
                m_followLatest = false;
                // The offset the reader had before the new rows. It stays empty when the view had
                // no position, and mayFollow() then skips the comparison.
                const std::optional<double> offset =
                    m_historyPositioned ? std::optional<double>(m_historyOffset) : std::nullopt;
                m_publicRows = std::move(page.rows);
                // The oldest loaded sequence becomes the cursor for older rows only when the room
                // says there are more. An empty value makes previousPage() do nothing.
                m_olderSequence = page.more ? page.oldestSequence : std::nullopt;
                // m_retryOffered marks the text as a failed load's own. A successful read removes
                // that one and leaves other messages, such as a failed send, in place.
                if (m_retryOffered) {
                    m_retryOffered = false;
                    m_statusText.reset();
                }
                rebuild();
                if (follow) {
                    // The ticket, offset and room are stored before the signal goes out, because a
                    // directly connected slot may call mayFollow() at once. A higher ticket makes
                    // an earlier request void.
                    ++m_followTicket;
                    m_followOffset = offset;
                    m_followRoom = room;
                    Q_EMIT followRequested(m_followTicket);
                }
            }
            // Read after the rows and within the same pass. The flag, the cursor and the room are
            // checked again after the wait, since the list may have been closed or paged
            // meanwhile.
            if (m_choicesOpen) {
                std::vector<bitchat::BitchatLocalChoice> choices =
                    co_await room->localChoices(after).wait(m_tasks.token());
                if (roomLive(room) && m_choicesAfter == after && m_choicesOpen) {
                    // A full page suggests more entries: with 256 the last fingerprint becomes the
                    // next cursor, with 255 there is none. It has to be read before the list is
                    // moved from below.
                    m_nextChoicesAfter = choices.size() == kPageRows
                                             ? std::optional<std::string>(choices.back().fingerprint)
                                             : std::nullopt;
                    m_localChoices = std::move(choices);
                    rebuild();
                }
            }
        } catch (const OperationCancelled&) {
            // Cancellation passes on untouched; caught below it would appear to the user as a
            // database error.
            throw;
        } catch (...) {
            // A failure in a room that is no longer shown is dropped, so it cannot put an error
            // above another room's rows.
            if (roomLive(room)) {
                m_retryOffered = true;
                m_statusText = m_texts.error_database();
                rebuild();
            }
        }
        // Also reached after a failure, so a refresh requested during the failed read still gets
        // its pass.
        if (!attached() || !m_reloadRequested) co_return;
    }
}

// --- what the history view reports -------------------------------------------------------

void BitchatRoomPageScreen::setHistoryPosition(bool positioned, bool atEnd, double offset) {
    // Only stored, without a rebuild, so scrolling does not redraw the page. load() and
    // mayFollow() read the values later.
    m_historyPositioned = positioned;
    m_historyAtEnd = atEnd;
    m_historyOffset = offset;
}

// The view asks this just before it scrolls, since the rows, the room or the reader may have moved
// on after the request. If the offset was 120 at the load and is still 120, it may scroll; at 140
// it may not. The comparison is exact because an untouched view reports the same number.
bool BitchatRoomPageScreen::mayFollow(int ticket, double offsetNow) const {
    if (ticket != m_followTicket || !attached() || m_beforeSequence) return false;
    if (!m_followRoom || m_followRoom != m_shownRoom || !m_shownRoom->current()) return false;
    if (!m_historyPositioned) return false;
    // A reader who scrolled in between is not moved.
    return !m_followOffset || *m_followOffset == offsetNow;
}

// --- the controls ----------------------------------------------------------------------------

void BitchatRoomPageScreen::leave() {
    // Removes the page by its own route id and not whatever is on top, so a page above it is not
    // closed in its place.
    if (attached()) m_navigator->removeRoute(*m_route);
}

// The oldest loaded sequence becomes the upper cursor: if the page reaches back to 300, the next
// read asks for page(300). m_olderSequence changes only when that read lands, so a second press
// before then asks for the same page again.
void BitchatRoomPageScreen::previousPage() {
    if (!surface() || !m_olderSequence) return;
    m_beforeSequence = m_olderSequence;
    refresh();
}

// An empty cursor stands for the newest page, so with none set the reader is already there.
void BitchatRoomPageScreen::lastPage() {
    if (!surface() || !m_beforeSequence) return;
    m_beforeSequence.reset();
    refresh();
}

// The refresh lets load() fetch the entries when the list opens. The cursor is not reset, so
// reopening shows the page of choices where the reader left it.
void BitchatRoomPageScreen::setChoicesOpen(bool open) {
    if (!surface() || open == m_choicesOpen) return;
    m_choicesOpen = open;
    refresh();
}

void BitchatRoomPageScreen::retry() {
    if (!surface() || m_busy) return;
    refresh();
}

void BitchatRoomPageScreen::tryBluetoothAgain() {
    // Asked again on the press, since Bluetooth may have recovered after the button was drawn.
    if (!bleRetryShown()) return;
    const SharedResult<void> started = retryBluetooth();
}

// A refused start returns a completed result, so a caller can wait on it either way. m_busy is
// shared with sending and the media pages, so those cannot start while a retry runs.
SharedResult<void> BitchatRoomPageScreen::retryBluetooth() {
    if (m_busy || !surface() || !m_source || !m_source->mayRead()) return SharedResult<void>::completed();
    m_busy = true;
    m_statusText.reset();
    rebuild();
    auto result = m_tasks.run([this]() -> QCoro::Task<void> { return runRetryBluetooth(); }, "Bitchat Bluetooth retry");
    m_bluetoothRetry = result;
    return result;
}

QCoro::Task<void> BitchatRoomPageScreen::runRetryBluetooth() {
    try {
        co_await m_source->startBluetooth().wait(m_tasks.token());
        // Starting Bluetooth may already have brought discovery back, and the page or the
        // permission to read may have changed during the wait. The second step runs only if it is
        // still needed and allowed.
        if (surface() && m_source->discoveryFailed() && m_source->mayRead()) {
            co_await m_source->retryDiscovery().wait(m_tasks.token());
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (attached()) m_statusText = m_texts.connectionFailed();
    }
    if (attached()) {
        m_busy = false;
        refresh();
    }
}

// --- sending ------------------------------------------------------------------------------------

void BitchatRoomPageScreen::setDraft(const QString& text) {
    // Ends the round trip when the view writes back the text it has just been given. The draft has
    // its own signal, so typing does not rebuild the rows.
    if (text == m_draft) return;
    m_draft = text;
    Q_EMIT draftChanged();
}

void BitchatRoomPageScreen::sendDraft() { const SharedResult<void> sending = send(); }

// Checks what can be decided at once and takes the text and radio as they are now; the planning,
// the preview and the sending happen in runSend(). Of the refusals only a draft that is too long
// gets a message.
SharedResult<void> BitchatRoomPageScreen::send() {
    if (m_busy || !surface() || !m_shownRoom || !m_shownRoom->canWrite()) return SharedResult<void>::completed();
    // The send's radio token: a send that outlives its binding goes nowhere.
    std::shared_ptr<bitchat::BitchatRoomRadio> radio = m_shownRoom->radioToken();
    if (!radio) return SharedResult<void>::completed();
    const QString text = m_draft;
    // Trimming serves this test alone. A draft of blanks is refused, while spaces around real text
    // are sent as typed.
    if (text.trimmed().isEmpty()) return SharedResult<void>::completed();
    // The limit counts UTF-8 bytes, not characters: 1024 letters of two bytes make 2048 and pass,
    // 1025 make 2050 and are refused. The draft stays so that it can be shortened.
    if (text.toUtf8().size() > kDraftBytes) {
        m_statusText = m_texts.areaTooLong();
        rebuild();
        return SharedResult<void>::completed();
    }
    // Set before the task starts, so a second press finds the page busy and cannot send the same
    // draft twice.
    m_busy = true;
    m_statusText.reset();
    m_retryOffered = false;
    rebuild();
    return m_tasks.run([this, room = m_shownRoom, radio, text]() { return runSend(room, radio, text); },
                       "Bitchat room send");
}

// A text that fits one part goes straight out; from two parts on the user confirms a preview
// first. The room and radio are those of the moment of the press, and both are checked again
// before the send.
QCoro::Task<void> BitchatRoomPageScreen::runSend(std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                 std::shared_ptr<bitchat::BitchatRoomRadio> radio, QString text) {
    std::shared_ptr<SocialProfileAction> token;
    try {
        // Planned as typed: the parts are exactly what the preview shows.
        bitchat::BitchatTextPlan plan = bitchat::BitchatTextPlan::publicMessage(text.toStdString());
        bool proceed = true;
        if (plan.parts().size() >= 2) {
            const std::uint64_t generation = m_generation;
            QPointer<BitchatRoomPageScreen> self(this);
            BitchatTextPreviewActions actions;
            // Asked by the preview while it is open. It does not ask for surface(), so it does not
            // depend on the focus or on which route is current.
            actions.canSend = [self, generation, room, radio] {
                return self && self->attached() && self->m_generation == generation && self->m_source &&
                       self->m_source->room() == room && room->ownsRadio(radio) && room->canWrite();
            };
            // Confirming only closes the preview: the page sends.
            actions.send = [](bitchat::BitchatTextPlan) -> QCoro::Task<void> { co_return; };
            auto previewing = SharedResult<bool>::fromTask(showBitchatTextPreview(m_services, plan, std::move(actions)));
            const bool confirmed = co_await previewing.wait(m_tasks.token());
            // Both tests repeat because the user may have taken any length of time to answer, and
            // the page or its generation may have changed.
            proceed = confirmed && attached() && m_generation == generation;
        }
        // Runs for single-part texts too. The radio given at the press must still be the room's
        // own; a new one does not inherit the send.
        if (proceed && surface() && m_source && m_source->room() == room && room->ownsRadio(radio)) {
            // Created only after the preview is answered, so it records the generation that holds
            // now.
            token = action(room, radio);
            co_await room->send(std::move(plan), token).wait(m_tasks.token());
            if (attached() && m_source->room() == room) {
                // A draft changed while the send ran stays.
                if (m_draft == text) setDraft(QString());
                // After a send the page returns to the newest rows, and m_followLatest makes the
                // next load scroll there even if the reader was further up.
                m_beforeSequence.reset();
                m_followLatest = true;
            }
            m_haptics->selectionClick();
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (const StateError& error) {
        if (attached()) {
            // The room reports its rate limit as a StateError, told apart from other state errors
            // only by its text.
            m_statusText = std::string(error.what()) == kPublicRateLimit ? m_texts.areaWait() : m_texts.connectionFailed();
        }
    } catch (const FormatError&) {
        if (attached()) m_statusText = m_texts.areaTooLong();
    } catch (...) {
        if (attached()) m_statusText = m_texts.connectionFailed();
    }
    // There is no token when the preview was declined or planning failed.
    if (token) token->retire();
    if (attached()) {
        m_busy = false;
        refresh();
    }
}

// --- media ----------------------------------------------------------------------------------------

namespace {

// The photo page's sending ports for one photo into the room.
class RoomImageSending final : public BitchatImageSendingOpener {
public:
    RoomImageSending(std::function<bool()> owner, BitchatRoomSource* source, QPointer<QQuickItem> view,
                     std::shared_ptr<bitchat::BitchatPublicRoom> room)
        : m_owner(std::move(owner)), m_source(source), m_view(std::move(view)), m_room(std::move(room)) {}

    // These ports serve a photo about to be sent, so there is nothing to save and the answer is
    // always false.
    QCoro::Task<bool> saveClip(bitchat::BitchatImageClip, BitchatImageCheck) override { co_return false; }
    bool ownerCurrent() override { return m_owner(); }
    QCoro::Task<std::shared_ptr<const AttachmentSource>> pick() override {
        // Asked before m_source is touched. The owner test confirms that the page still has this
        // source, which matters because the class holds only a plain pointer to it.
        if (!m_owner()) co_return std::shared_ptr<const AttachmentSource>();
        co_return co_await m_source->pickImage(m_view);
    }
    QCoro::Task<std::int64_t> readMaximumFrameBytes() override { co_return co_await m_room->readImageFrameBytes(); }
    // True means that the room accepted the photo; a failure leaves as the exception of
    // sendImage(), not as false.
    QCoro::Task<bool> admit(std::shared_ptr<bitchat::PreparedBitchatImage> image, BitchatImageToken gesture) override {
        co_await m_room->sendImage(std::move(image), std::move(gesture));
        co_return true;
    }

private:
    std::function<bool()> m_owner;
    // Borrowed from the page, which owns the source.
    BitchatRoomSource* m_source;
    QPointer<QQuickItem> m_view;
    std::shared_ptr<bitchat::BitchatPublicRoom> m_room;
};

// The capture page's ports for one voice note into the room.
class RoomVoiceSending final : public BitchatVoiceCaptureOpener {
public:
    RoomVoiceSending(std::function<bool()> owner, std::shared_ptr<bitchat::BitchatPublicRoom> room,
                     std::shared_ptr<bitchat::BitchatVoiceOutput> output)
        : m_owner(std::move(owner)), m_room(std::move(room)), m_output(std::move(output)) {
        // The clock starts with the object, so clock() counts from the opening of the capture and
        // not from the time of day.
        m_started.start();
    }

    QCoro::Task<bool> send(std::shared_ptr<bitchat::PreparedBitchatVoice> voice, VoiceActionToken token) override {
        co_await m_room->sendVoice(std::move(voice), std::move(token));
        co_return true;
    }
    QCoro::Task<void> closeOutput() override {
        // There may be no voice output. Closing, stopping and previewing then finish at once, and
        // recording and sending still work.
        if (m_output) co_await m_output->close();
    }
    // Whole microseconds, with the rest cut off: 2,500,999 nanoseconds give 2500.
    std::chrono::microseconds clock() override { return std::chrono::microseconds(m_started.nsecsElapsed() / 1000); }
    bool ownerCurrent() override { return m_owner(); }
    QCoro::Task<void> preview(bitchat::BitchatVoiceClip clip, VoiceCheck current) override {
        if (m_output) co_await m_output->play(clip, std::move(current));
    }
    QCoro::Task<std::int64_t> frameBytes() override { co_return co_await m_room->readVoiceFrameBytes(); }
    QCoro::Task<void> stopOutput() override {
        if (m_output) co_await m_output->stop();
    }

private:
    std::function<bool()> m_owner;
    std::shared_ptr<bitchat::BitchatPublicRoom> m_room;
    std::shared_ptr<bitchat::BitchatVoiceOutput> m_output;
    QElapsedTimer m_started;
};

}  // namespace

bool BitchatRoomPageScreen::voiceOffered() const { return canWrite() && m_source && m_source->recorderAvailable(); }

void BitchatRoomPageScreen::recordVoiceNote(int builtSurface, int builtRoom, int builtRadio) {
    // The view's entry point tests the control's serials; recordVoice() then tests the page and
    // room themselves. The result is dropped because the task scope keeps the work going.
    if (!gesture(builtSurface, builtRoom, builtRadio, true)) return;
    const SharedResult<void> recording = recordVoice();
}

SharedResult<void> BitchatRoomPageScreen::recordVoice() {
    if (m_busy || !surface() || !m_shownRoom || !m_shownRoom->canWrite()) return SharedResult<void>::completed();
    std::shared_ptr<bitchat::BitchatRoomRadio> radio = m_shownRoom->radioToken();
    if (!radio) return SharedResult<void>::completed();
    return m_tasks.run([this, room = m_shownRoom, radio]() { return runRecordVoice(room, radio); },
                       "Bitchat room voice note");
}

// Opens the capture page and waits for its answer. The page stays busy the whole time, so no text,
// photo or Bluetooth retry starts beside it.
QCoro::Task<void> BitchatRoomPageScreen::runRecordVoice(std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                        std::shared_ptr<bitchat::BitchatRoomRadio> radio) {
    const std::shared_ptr<SocialProfileAction> token = action(room, radio);
    // Made once, because the settings and the voice input must name the same recording.
    const std::string fileName = bitchat::createBitchatVoiceFileName();
    m_busy = true;
    m_statusText.reset();
    rebuild();
    QPointer<BitchatRoomPageScreen> self(this);
    BitchatRoomSource* source = m_source.get();
    std::weak_ptr<bitchat::BitchatPublicRoom> weakRoom = room;
    std::weak_ptr<bitchat::BitchatRoomRadio> weakRadio = radio;
    // The owner test covers the source, room, radio and the right to write, but not surface(). The
    // token from action() does ask for it, so the two can differ, for instance when the
    // application loses the focus.
    auto owner = [self, source, weakRoom, weakRadio] {
        const auto held = weakRoom.lock();
        const auto heldRadio = weakRadio.lock();
        return self && self->m_source.get() == source && held && heldRadio && self->m_source->room() == held &&
               held->ownsRadio(heldRadio) && held->canWrite();
    };
    try {
        std::shared_ptr<bitchat::BitchatVoiceOutput> output = m_source->voiceOutput();
        auto opener = std::make_shared<RoomVoiceSending>(owner, room, output);
        BitchatVoiceCaptureSettings settings;
        settings.fileName = fileName;
        settings.privateLink = false;
        settings.requestedBitRate = m_source->recordingBitRate();
        // Without an output, or with one that is not available, the capture page is told to offer
        // no preview.
        settings.hasPreview = output && output->available();
        // The settings keep only its address. Static storage makes it outlive the controllers that
        // copy those settings.
        static SystemTimerFactory timers;
        settings.timers = &timers;
        // The voice input is requested only when the factory is called, not while the page is
        // being prepared. The lambda is mutable because it writes that input into its own copy of
        // the settings.
        BitchatVoiceCaptureFactory factory = [opener, settings, source, fileName](AppServices&) mutable {
            settings.input = source->voiceInput(fileName);
            return std::make_shared<BitchatVoiceCaptureController>(opener, settings);
        };
        auto check = [token] { return token->current(); };
        auto showing = SharedResult<bool>::fromTask(showBitchatVoiceCapture(
            m_services, QStringLiteral("Bitchat \u00b7 #mesh"), source, factory, check, true, &timers));
        const bool sent = co_await showing.wait(m_tasks.token());
        // A recording that was not sent leaves the reader on the older page they were viewing.
        if (sent && attached()) m_beforeSequence.reset();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (attached()) m_statusText = m_texts.error_generic();
    }
    token->retire();
    if (attached()) {
        m_busy = false;
        refresh();
    }
}

void BitchatRoomPageScreen::choosePhoto(int builtSurface, int builtRoom, int builtRadio) {
    if (!gesture(builtSurface, builtRoom, builtRadio, true)) return;
    const SharedResult<void> choosing = chooseImage();
}

SharedResult<void> BitchatRoomPageScreen::chooseImage() {
    // Photos need the leave to use images on top of what text and voice need.
    if (m_busy || !surface() || !m_shownRoom || !m_shownRoom->canWrite() || !m_shownRoom->canUseImages()) {
        return SharedResult<void>::completed();
    }
    std::shared_ptr<bitchat::BitchatRoomRadio> radio = m_shownRoom->radioToken();
    if (!radio) return SharedResult<void>::completed();
    return m_tasks.run([this, room = m_shownRoom, radio]() { return runChooseImage(room, radio); },
                       "Bitchat room photo choice");
}

QCoro::Task<void> BitchatRoomPageScreen::runChooseImage(std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                        std::shared_ptr<bitchat::BitchatRoomRadio> radio) {
    const std::shared_ptr<SocialProfileAction> token = action(room, radio);
    // Taken from the room at the start and asked again by both the owner test and the page's
    // check, so a photo begun under one purpose does not continue once that purpose no longer
    // holds.
    const std::function<bool()> purpose = room->captureImagePurpose();
    const std::string fileName = bitchat::createBitchatImageFileName();
    m_busy = true;
    m_statusText.reset();
    rebuild();
    QPointer<BitchatRoomPageScreen> self(this);
    BitchatRoomSource* source = m_source.get();
    std::weak_ptr<bitchat::BitchatPublicRoom> weakRoom = room;
    // The radio is not part of this test; the token tests it, and the page's check combines the
    // token with the purpose.
    auto owner = [self, source, weakRoom, purpose] {
        const auto held = weakRoom.lock();
        return self && self->attached() && self->m_source.get() == source && held && self->m_source->room() == held &&
               purpose();
    };
    try {
        const std::shared_ptr<MessageHistoryGuards> guards = m_source ? m_source->historyGuards() : nullptr;
        bitchat::BitchatMediaOptimizer preparer = m_source ? m_source->imagePreparer() : nullptr;
        // If either is missing no page opens, and the code falls through to the common end, which
        // retires the token and frees the page.
        if (guards && preparer) {
            auto opener = std::make_shared<RoomImageSending>(owner, source, m_view, room);
            BitchatImageSending sending{std::move(preparer), fileName, true};
            BitchatImageControllerFactory factory = [opener, guards, sending](AppServices&) {
                return std::make_shared<BitchatImageController>(opener, guards, sending);
            };
            auto check = [token, purpose] { return token->current() && purpose(); };
            auto showing = SharedResult<bool>::fromTask(
                showBitchatImage(m_services, QStringLiteral("Bitchat \u00b7 #mesh"), source, factory, check));
            const bool sent = co_await showing.wait(m_tasks.token());
            if (sent && attached()) m_beforeSequence.reset();
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // The photo page reports its own failures.
    }
    token->retire();
    if (attached()) {
        m_busy = false;
        refresh();
    }
}

void BitchatRoomPageScreen::openRow(int index, int builtSurface, int builtRoom) {
    if (!gesture(builtSurface, builtRoom, 0, false)) return;
    if (index < 0 || static_cast<std::size_t>(index) >= m_publicRows.size()) return;
    // A copy, since a reload may replace m_publicRows while the opened page is still in use.
    const SqlRow row = m_publicRows[static_cast<std::size_t>(index)];
    // A row without a type counts as 0 and opens nothing; only 2 (photo) and 1 (voice) lead
    // anywhere.
    const std::int64_t kind = row.get("message_type").optionalInteger().value_or(0);
    if (kind == 2) {
        const SharedResult<void> opening = openImage(row);
    } else if (kind == 1) {
        const SharedResult<void> opening = openVoice(row);
    }
}

SharedResult<void> BitchatRoomPageScreen::openImage(const SqlRow& row) {
    // The row must still be displayed as a photo: the list may have been reloaded since the view
    // was built. openVoice() makes the same test with kind 1 and needs no leave for images.
    if (m_busy || !surface() || !m_shownRoom || !m_shownRoom->current() || !m_shownRoom->canUseImages() ||
        !hasDisplayedRow(row, 2)) {
        return SharedResult<void>::completed();
    }
    return m_tasks.run([this, room = m_shownRoom, row]() { return runOpen(room, row, true); }, "Bitchat room photo");
}

SharedResult<void> BitchatRoomPageScreen::openVoice(const SqlRow& row) {
    if (m_busy || !surface() || !m_shownRoom || !m_shownRoom->current() || !hasDisplayedRow(row, 1)) {
        return SharedResult<void>::completed();
    }
    return m_tasks.run([this, room = m_shownRoom, row]() { return runOpen(room, row, false); }, "Bitchat room voice");
}

// Shared by photos and voice notes. Both get the same display check and the same clean-up and
// differ in the opener and controller. The row is held by value for as long as the page is open.
QCoro::Task<void> BitchatRoomPageScreen::runOpen(std::shared_ptr<bitchat::BitchatPublicRoom> room, SqlRow row,
                                                 bool image) {
    const std::shared_ptr<SocialProfileAction> token = action(room);
    std::function<bool()> read = image ? room->captureImageRead() : std::function<bool()>([] { return true; });
    const QString saveTitle = m_texts.saveFile();
    QPointer<BitchatRoomPageScreen> self(this);
    BitchatRoomSource* source = m_source.get();
    std::weak_ptr<bitchat::BitchatPublicRoom> weakRoom = room;
    // Asked repeatedly while the media is open, so muting or blocking the author, or a change of
    // room, withdraws it. The page and room are tested before anything is read through them.
    auto display = [self, source, weakRoom, row, read, image] {
        const auto held = weakRoom.lock();
        if (!self || !self->attached() || self->m_source.get() != source || !held) return false;
        if (image && !(read() && held->canUseImages())) return false;
        return self->m_source->room() == held && held->current() && bitchatRowAuthorShown(*held, row);
    };
    m_busy = true;
    m_statusText.reset();
    rebuild();
    const QString title = QString::fromStdString(row.get("nickname").optionalText().value_or(""));
    auto check = [token, display] { return token->current() && display(); };
    const std::shared_ptr<MessageHistoryGuards> guards = m_source ? m_source->historyGuards() : nullptr;
    try {
        // Thrown so that it ends in the handler below, which shows the general error, as for a
        // missing audio output.
        if (!guards) throw StateError("Message history unavailable");
        if (image) {
            auto opener = bitchatRoomImageOpener(m_services, room, row, display, saveTitle, m_view);
            BitchatImageControllerFactory factory = [opener, guards](AppServices&) {
                return std::make_shared<BitchatImageController>(opener, guards, BitchatImageViewing{});
            };
            auto showing = SharedResult<bool>::fromTask(showBitchatImage(m_services, title, source, factory, check));
            co_await showing.wait(m_tasks.token());
        } else {
            auto opener = bitchatRoomVoiceOpener(m_services, room, row, display, saveTitle, m_view);
            if (!m_services.contains<AudioPlayerFactory>()) throw StateError("Audio output unavailable");
            std::shared_ptr<AudioPlayerFactory> players = m_services.read<AudioPlayerFactory>();
            BitchatVoicePreviewFactory factory = [opener, guards, players](AppServices&) {
                static SystemTimerFactory timers;
                BitchatVoicePreviewSettings settings;
                settings.guards = guards;
                // Each preview gets an output of its own, while the timers are shared. The
                // captured factory pointer keeps the players available until then.
                settings.output = bitchat::createBitchatVoiceOutput(players, timers);
                return std::make_shared<BitchatVoicePreviewController>(opener, std::move(settings));
            };
            auto showing = SharedResult<void>::fromTask(showBitchatVoicePreview(m_services, title, source, factory, check));
            co_await showing.wait(m_tasks.token());
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // If the media may no longer be displayed, the failure follows from that, and an error
        // text would only confuse.
        if (attached() && display()) m_statusText = m_texts.error_generic();
    }
    token->retire();
    if (attached()) {
        m_busy = false;
        refresh();
    }
}

// --- author actions and local choices -----------------------------------------------------------

void BitchatRoomPageScreen::chooseRow(int index, const QString& choice, int builtSurface, int builtRoom) {
    // Serials first, then the index, which the view supplies and which can lie outside the present
    // rows. Restoring does not come through here: restorePerson() starts from an author, not from
    // a row.
    if (!gesture(builtSurface, builtRoom, 0, false)) return;
    if (index < 0 || static_cast<std::size_t>(index) >= m_publicRows.size()) return;
    const SqlRow row = m_publicRows[static_cast<std::size_t>(index)];
    // The menu is offered on other people's rows only.
    if (bitchat::BitchatPublicRoom::ownRow(row) || choice == QStringLiteral("restore")) return;
    const SharedResult<void> choosing = choose(row, choice.toStdString());
}

void BitchatRoomPageScreen::restorePerson(const QString& author, int builtSurface, int builtRoom) {
    if (!gesture(builtSurface, builtRoom, 0, false)) return;
    // Restoring works on the author, so the message id is left empty; startChoice() requires an id
    // only for hiding and reporting.
    const SharedResult<void> choosing = startChoice(author.toStdString(), {}, "restore");
}

SharedResult<void> BitchatRoomPageScreen::choose(const SqlRow& row, const std::string& choice) {
    return startChoice(row.get("author").optionalText().value_or(""),
                       row.get("message_id").optionalText().value_or(""), choice);
}

SharedResult<void> BitchatRoomPageScreen::startChoice(const std::string& author, const std::string& messageId,
                                                      const std::string& choice) {
    // A running send or load does not hold a choice back.
    if (!surface() || !m_shownRoom || !m_shownRoom->current()) return SharedResult<void>::completed();
    // The choice arrives as text from the view. An unknown word is ignored here, because
    // runChoice() would treat anything it does not recognise as a mute.
    static const char* const kChoices[] = {"hide", "report", "mute", "block", "restore"};
    if (std::find(std::begin(kChoices), std::end(kChoices), choice) == std::end(kChoices)) {
        return SharedResult<void>::completed();
    }
    // Hiding and reporting act on one message and need its id; the others act on a person and need
    // the author. A mute on a row without an author is therefore refused, while hiding that row
    // still works if it has an id.
    if ((choice == "hide" || choice == "report") ? messageId.empty() : author.empty()) {
        return SharedResult<void>::completed();
    }
    m_statusText.reset();
    m_retryOffered = false;
    rebuild();
    m_choosing = m_tasks.run([this, room = m_shownRoom, author, messageId, choice]() {
        return runChoice(room, author, messageId, choice);
    }, "Bitchat room choice");
    return *m_choosing;
}

// A choice that is still pending appears in pendingLines(), so the general error is cleared then
// and shown only when nothing is pending.
void BitchatRoomPageScreen::choiceFailed() {
    if (!attached()) return;
    if (hasPendingChoices()) {
        m_statusText.reset();
    } else {
        m_statusText = m_texts.error_database();
    }
}

// The token carries no radio, so these choices also work while the room cannot write. After
// success or an ordinary failure the page reloads, so that it shows what was stored.
QCoro::Task<void> BitchatRoomPageScreen::runChoice(std::shared_ptr<bitchat::BitchatPublicRoom> room, std::string author,
                                                   std::string messageId, std::string choice) {
    const std::shared_ptr<SocialProfileAction> token = action(room);
    try {
        if (choice == "hide" || choice == "report") {
            // A report leaves nothing on the air: it hides on this device.
            co_await room->hide(messageId, true, token).wait(m_tasks.token());
            // Remembered for undoHide(). One message is kept, so hiding a second one replaces the
            // first.
            if (attached()) m_hiddenMessage = messageId;
        } else if (choice == "restore") {
            co_await room->restoreAuthor(author, token).wait(m_tasks.token());
        } else {
            // Only the chosen setting is given a value: a block passes true and unset, a mute
            // unset and true. The other one is left unset, not passed as false.
            const bool block = choice == "block";
            co_await room
                ->choose(author, token, block ? std::optional<bool>(true) : std::nullopt,
                         block ? std::nullopt : std::optional<bool>(true))
                .wait(m_tasks.token());
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        choiceFailed();
    }
    token->retire();
    refresh();
}

void BitchatRoomPageScreen::restoreFingerprint(const QString& fingerprint, int builtSurface, int builtRoom) {
    if (!gesture(builtSurface, builtRoom, 0, false)) return;
    const SharedResult<void> restoring = restoreChoice(fingerprint.toStdString());
}

// Restores a stored choice by its fingerprint, whereas restorePerson() goes by the author. Like
// the other choices it does not wait for m_busy.
SharedResult<void> BitchatRoomPageScreen::restoreChoice(const std::string& fingerprint) {
    if (!surface() || !m_shownRoom || !m_shownRoom->current()) return SharedResult<void>::completed();
    m_statusText.reset();
    m_retryOffered = false;
    rebuild();
    m_choosing = m_tasks.run([this, room = m_shownRoom, fingerprint]() { return runRestoreChoice(room, fingerprint); },
                       "Bitchat room restore");
    return *m_choosing;
}

QCoro::Task<void> BitchatRoomPageScreen::runRestoreChoice(std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                          std::string fingerprint) {
    const std::shared_ptr<SocialProfileAction> token = action(room);
    try {
        co_await room->restoreChoice(fingerprint, token).wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        choiceFailed();
    }
    token->retire();
    refresh();
}

void BitchatRoomPageScreen::cancelHide() { const SharedResult<void> undoing = undoHide(); }

SharedResult<void> BitchatRoomPageScreen::undoHide() {
    if (!m_hiddenMessage || !surface() || !m_shownRoom || !m_shownRoom->current()) {
        return SharedResult<void>::completed();
    }
    const std::string messageId = *m_hiddenMessage;
    // Taken out before the task starts, so a second press finds nothing to undo.
    m_hiddenMessage.reset();
    m_statusText.reset();
    rebuild();
    m_choosing = m_tasks.run([this, room = m_shownRoom, messageId]() { return runUndoHide(room, messageId); },
                       "Bitchat room hide undone");
    return *m_choosing;
}

QCoro::Task<void> BitchatRoomPageScreen::runUndoHide(std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                     std::string messageId) {
    const std::shared_ptr<SocialProfileAction> token = action(room);
    try {
        // The same call that hid the message, now with false.
        co_await room->hide(messageId, false, token).wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (attached()) m_statusText = m_texts.connectionFailed();
    }
    token->retire();
    refresh();
}

void BitchatRoomPageScreen::firstChoicesPage() {
    // An empty cursor means the first page, so there is nothing to do when it is already empty.
    if (!surface() || m_choicesAfter.empty()) return;
    m_choicesAfter.clear();
    refresh();
}

// Paging goes forward only: the cursor is the last fingerprint of a full page. firstChoicesPage()
// is the way back.
void BitchatRoomPageScreen::nextChoicesPage() {
    if (!surface() || !m_nextChoicesAfter) return;
    m_choicesAfter = *m_nextChoicesAfter;
    refresh();
}

void BitchatRoomPageScreen::openAuthor(int index, int builtSurface, int builtRoom, int builtRadio) {
    // The author line is offered only while the room writes through a radio.
    if (!gesture(builtSurface, builtRoom, builtRadio, true)) return;
    if (index < 0 || static_cast<std::size_t>(index) >= m_publicRows.size() || !m_source) return;
    const SqlRow row = m_publicRows[static_cast<std::size_t>(index)];
    if (bitchat::BitchatPublicRoom::ownRow(row) || !hasDisplayedRow(row)) return;
    // The source may already have another room that refresh() has not taken over yet; the person
    // would then be looked up in the wrong one.
    if (m_source->room() != m_shownRoom) return;
    // Looked up at the press, because the author may have left since the row was drawn. Without a
    // present person no conversation opens.
    const std::optional<bitchat::BitchatPerson> person =
        m_source->presentPerson(row.get("author").optionalText().value_or(""));
    if (!person) return;
    m_source->openPrivateConversation(*person);
}

// Read from the room on each call, unlike choiceLines(), which shows the page that load() last
// stored.
QVariantList BitchatRoomPageScreen::hiddenPeople() const {
    QVariantList out;
    if (!m_shownRoom) return out;
    for (const bitchat::BitchatHiddenPerson& person : m_shownRoom->hiddenPeople()) {
        out.append(QVariantMap{
            {QStringLiteral("author"), QString::fromStdString(person.author)},
            {QStringLiteral("nickname"), QString::fromStdString(person.nickname)},
            {QStringLiteral("blocked"), person.blocked},
            {QStringLiteral("action"), person.blocked ? m_texts.unblock() : m_texts.communityUnmute()},
        });
    }
    return out;
}

QVariantList BitchatRoomPageScreen::choiceLines() const {
    QVariantList out;
    if (!m_choicesOpen) return out;
    for (const bitchat::BitchatLocalChoice& choice : m_localChoices) {
        // Pending choices are listed by pendingLines() and would otherwise appear twice.
        if (choice.pending) continue;
        out.append(QVariantMap{
            {QStringLiteral("fingerprint"), QString::fromStdString(choice.fingerprint)},
            {QStringLiteral("nickname"), QString::fromStdString(choice.nickname)},
            {QStringLiteral("blocked"), choice.blocked},
            {QStringLiteral("action"), choice.blocked ? m_texts.unblock() : m_texts.communityUnmute()},
        });
    }
    return out;
}

// These lines carry no action and do not depend on m_choicesOpen, so an unfinished choice is
// visible even while the list is closed.
QVariantList BitchatRoomPageScreen::pendingLines() const {
    QVariantList out;
    if (!m_shownRoom) return out;
    for (const bitchat::BitchatPendingLocalChoice& choice : m_shownRoom->pendingLocalChoices()) {
        out.append(QVariantMap{
            {QStringLiteral("fingerprint"), QString::fromStdString(choice.fingerprint)},
            {QStringLiteral("nickname"), QString::fromStdString(choice.nickname)},
        });
    }
    return out;
}

// --- readings ----------------------------------------------------------------------------------

bool BitchatRoomPageScreen::canWrite() const { return m_shownRoom && m_shownRoom->current() && m_shownRoom->canWrite(); }

bool BitchatRoomPageScreen::hasPendingChoices() const {
    return m_shownRoom && !m_shownRoom->pendingLocalChoices().empty();
}

bool BitchatRoomPageScreen::imagesAllowed() const { return m_shownRoom && m_shownRoom->canUseImages(); }

// The order decides which reason is shown: a missing room first, then an account that may not be
// visible, then the Bluetooth state. m_source can be used after the room test because m_shownRoom
// comes only from it.
QString BitchatRoomPageScreen::noticeText() const {
    if (canWrite()) return {};
    if (!m_shownRoom) return m_texts.connectionFailed();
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
    // Bluetooth itself gives no reason here, yet the room cannot write, so the general connection
    // text is used.
    default:
        return m_texts.connectionFailed();
    }
}

// While Bluetooth is starting there is no retry unless discovery has failed. A page that can write
// or an account that may not be visible gets none either.
bool BitchatRoomPageScreen::bleRetryShown() const {
    if (canWrite() || !m_source || !m_source->mayBeVisible()) return false;
    const BleStatus status = m_source->bluetoothStatus();
    return m_source->discoveryFailed() || status == BleStatus::off || status == BleStatus::denied ||
           status == BleStatus::unavailable;
}

// Turns the loaded rows into maps for the view. Absent values become 0 or an empty string, so the
// view finds each key set.
QVariantList BitchatRoomPageScreen::rows() const {
    QVariantList out;
    for (const SqlRow& row : m_publicRows) {
        const std::int64_t sequence = row.get("sequence").optionalInteger().value_or(0);
        QVariantMap map;
        // The key comes from the stored sequence and not the position, so sequence 42 stays
        // "bitchat-public-message:42" when newer rows shift it.
        map.insert(QStringLiteral("key"), QStringLiteral("bitchat-public-message:%1").arg(sequence));
        // Wrapped as qint64 explicitly, since std::int64_t is a different type on some platforms
        // and a plain conversion to QVariant could then be ambiguous.
        map.insert(QStringLiteral("sequence"), QVariant::fromValue<qint64>(sequence));
        map.insert(QStringLiteral("own"), bitchat::BitchatPublicRoom::ownRow(row));
        map.insert(QStringLiteral("author"), QString::fromStdString(row.get("author").optionalText().value_or("")));
        map.insert(QStringLiteral("nickname"),
                   QString::fromStdString(row.get("nickname").optionalText().value_or("")));
        map.insert(QStringLiteral("body"), QString::fromStdString(row.get("body").optionalText().value_or("")));
        map.insert(QStringLiteral("kind"),
                   QVariant::fromValue<qint64>(row.get("message_type").optionalInteger().value_or(0)));
        const bool own = bitchat::BitchatPublicRoom::ownRow(row);
        map.insert(QStringLiteral("menu"), !own && m_shownRoom != nullptr);
        // The author is a link only while present, allowed and not muted,
        // and while the room writes through a radio.
        const std::string author = row.get("author").optionalText().value_or("");
        // The lookup comes last, so presence is asked only for other people's rows and only while
        // a radio is there.
        const bool link = !own && m_shownRoom && m_source && m_shownRoom->radioToken() &&
                          m_source->presentPerson(author).has_value();
        map.insert(QStringLiteral("authorLink"), link);
        map.insert(QStringLiteral("authorLabel"),
                   link ? m_texts.bitchatWritePrivatelyTo(map.value(QStringLiteral("nickname")).toString()) : QString());
        out.append(map);
    }
    return out;
}

// The labels are handed over in one map. "Back" comes from Qt's own translation catalogue and
// stays English if none is loaded.
QVariantMap BitchatRoomPageScreen::texts() const {
    return {
        {QStringLiteral("title"), m_texts.bitchatRoomTitle()},
        {QStringLiteral("heading"), QStringLiteral("Bitchat \u00b7 #mesh")},
        {QStringLiteral("details"), m_texts.bitchatDetails()},
        {QStringLiteral("choicesTitle"), m_texts.bitchatLocalChoicesTitle()},
        {QStringLiteral("empty"), m_texts.areaEmpty()},
        {QStringLiteral("openVoice"), m_texts.bitchatOpenVoiceAction()},
        {QStringLiteral("showPhoto"), m_texts.socialProfileShowPhoto()},
        {QStringLiteral("retry"), m_texts.retryAction()},
        {QStringLiteral("bleRetry"), m_texts.bleRetry()},
        {QStringLiteral("hint"), m_texts.messageInputHint()},
        {QStringLiteral("choosePhoto"), m_texts.socialProfileChoosePhoto()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
        // The toolkit's own labels.
        {QStringLiteral("previousPage"), QStringLiteral("Previous page")},
        {QStringLiteral("lastPage"), QStringLiteral("Last page")},
        {QStringLiteral("more"), QStringLiteral("More")},
        {QStringLiteral("firstPage"), QStringLiteral("First page")},
        {QStringLiteral("nextPage"), QStringLiteral("Next page")},
        {QStringLiteral("hide"), m_texts.momentHide()},
        {QStringLiteral("report"), m_texts.communityReport()},
        {QStringLiteral("hideAuthor"), m_texts.communityHideAuthor()},
        {QStringLiteral("block"), m_texts.block_user()},
        {QStringLiteral("hidden"), m_texts.communityReportQueued()},
        {QStringLiteral("cancel"), m_texts.cancel()},
        {QStringLiteral("choiceFailure"), m_texts.bitchatLocalChoiceFailure()},
    };
}

QCoro::Task<void> showBitchatRoomPage(AppServices& services) {
    return showBitchatRoomPage(services, bitchatRuntimeRoomSource(services));
}

// Ends quietly if there is no mounted user interface to push onto. Otherwise it builds the
// controller, pushes the page and waits until its route closes.
QCoro::Task<void> showBitchatRoomPage(AppServices& services, std::unique_ptr<BitchatRoomSource> source) {
    if (!services.contains<AppUi>()) co_return;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    if (ui->root() == nullptr || !ui->root()->isMounted()) co_return;
    Navigator& navigator = screensRootOf(*ui).navigator();
    // Built before the push because the page receives a pointer to it as its "controller"
    // property. If the push fails it is destroyed here without having been attached.
    auto screen = std::make_unique<BitchatRoomPageScreen>(services, navigator, std::move(source));
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBitchatRoomPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(screen.get())}});
    if (!pushed) co_return;
    // Only now is the route id known; this call starts the first load.
    screen->attach(pushed->id);
    auto closing = navigator.routeClosed(*pushed, screen);
    co_await closing;
}

}  // namespace ulvox
