/*
 * Drives one photo in either of two forms: viewing, where a loaded clip is held by a gesture, and
 * sending, where a photo is picked, prepared and offered for admission. Reveal, save and send pass
 * through work(), which runs one at a time and keeps a failure. Tokens and a generation number
 * decide after a wait whether a result may still be applied. Page and guard changes meet in
 * sync(), which takes the picture away once it is no longer active. Closing and an erasure of all
 * private history withdraw the tokens, then wait for running work.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_image_controller.h"

#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

using bitchat::BitchatImageClip;
using bitchat::PreparedBitchatImage;

namespace {

BitchatImageToken newToken(BitchatImageCheck check) { return std::make_shared<SocialProfileAction>(std::move(check)); }

void retireToken(BitchatImageToken& token) {
    // Running coroutines hold the same token, so dropping this reference alone would not tell them
    // to stop.
    if (token) token->retire();
    token.reset();
}

bool fitsTheViewer(const BitchatImageClip& clip) {
    // Sides are tested before the area, so the product is formed only from sides within the limit.
    return clip.width() >= 1 && clip.height() >= 1 && clip.width() <= kBitchatViewMaximumSide &&
           clip.height() <= kBitchatViewMaximumSide && clip.width() * clip.height() <= kBitchatViewMaximumPixels;
}

// Waits for the work in flight and every display report, as long as the
// controller exists: the erasure and the close both wait so.
QCoro::Task<void> drainOf(QPointer<BitchatImageController> self,
                          std::function<std::optional<SharedResult<void>>()> next) {
    while (self) {
        // The callbacks passed in capture a plain this, so self is tested before each call. The
        // result is asked for anew every round, as another report may still be pending when one
        // ends.
        const std::optional<SharedResult<void>> pending = next();
        if (!pending) co_return;
        co_await *pending;
    }
}

}  // namespace

BitchatImageFailureKind bitchatImageFailureKind(const std::exception_ptr& failure) {
    // Rethrowing a null exception_ptr is undefined, so null is answered first.
    if (!failure) return BitchatImageFailureKind::other;
    try {
        std::rethrow_exception(failure);
    } catch (const BitchatImageTooLarge&) {
        return BitchatImageFailureKind::tooLarge;
    } catch (...) {
        return BitchatImageFailureKind::other;
    }
}

BitchatImageController::BitchatImageController(std::shared_ptr<BitchatImageViewingOpener> opener,
                                               std::shared_ptr<MessageHistoryGuards> guards,
                                               BitchatImageViewing viewing)
    : m_opener(opener), m_viewer(std::move(opener)), m_viewing(viewing), m_guards(std::move(guards)) {
    requireForm();
}

BitchatImageController::BitchatImageController(std::shared_ptr<BitchatImageSendingOpener> opener,
                                               std::shared_ptr<MessageHistoryGuards> guards,
                                               BitchatImageSending sending)
    : m_opener(opener), m_sender(std::move(opener)), m_sending(std::move(sending)), m_guards(std::move(guards)) {
    requireForm();
}

void BitchatImageController::requireForm() {
    // The viewing form has no sender and passes; the sending form needs both a preparer and a file
    // name.
    const bool sendingWhole = !m_sender || (m_sending.preparer && !m_sending.fileName.empty());
    if (!m_opener || !sendingWhole || !m_guards) throw ArgumentError(kBitchatImagePurposeRequired);
    m_owner = newToken([opener = m_opener] { return opener->ownerCurrent(); });
}

BitchatImageController::~BitchatImageController() {
    // Covers destruction without a finished close; close() empties m_removeGuard, so the removal
    // is not run twice.
    if (m_guardEvents) disconnect(m_guardEvents);
    if (m_removeGuard) m_removeGuard();
}

void BitchatImageController::onInit() {
    AppLifecycle::onInit();
    const QPointer<BitchatImageController> self(this);
    m_removeGuard = m_guards->registerGuard([self](MessageHistoryScope scope, MessageHistoryContinuation next) {
        // With the controller gone the erasure goes straight on, so a page that no longer exists
        // cannot hold it up.
        return self ? self->duringErasure(scope.allPrivate, std::move(next)) : next();
    });
    m_guardEvents = connect(m_guards.get(), &MessageHistoryGuards::changed, this, [this] { sync(); });
    sync();
}

QCoro::Task<void> BitchatImageController::onClose() {
    // The first call starts the close and later calls wait for the same result.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(close());
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> BitchatImageController::close() {
    // From here data() is false, so no new work starts, and sync() returns at once, which is why
    // the steps it would take are called directly.
    m_closed = true;
    ++m_generation;
    m_owner->retire();
    // Ends a wait for the page to return; otherwise the drain below would wait forever for a
    // reveal that cannot resume.
    syncPicker();
    hide();
    retireSave();
    const QPointer<BitchatImageController> self(this);
    auto draining = drainOf(self, [this]() -> std::optional<SharedResult<void>> {
        if (m_inFlight) return m_inFlight;
        if (!m_reports.empty()) return m_reports.begin()->second;
        return std::nullopt;
    });
    co_await draining;
    if (m_guardEvents) disconnect(m_guardEvents);
    // The guard leaves only after the drain, so an erasure that begins during the close still
    // waits for the running work.
    if (m_removeGuard) std::exchange(m_removeGuard, {})();
    closeLifecycle();
}

bool BitchatImageController::data() const {
    // m_erasures covers the stretch inside this controller's own guard, even if the guards report
    // no erasure.
    if (m_closed || m_erasures > 0) return false;
    if (m_guards->erasingWhere([](const MessageHistoryScope& scope) { return scope.allPrivate; })) return false;
    return m_owner->current();
}

bool BitchatImageController::active() const { return m_onScreen && m_routePresent && data(); }

bool BitchatImageController::canReveal() const { return active() && !working() && !m_sent && !m_clip; }

bool BitchatImageController::canSave() const { return active() && !working() && m_clip.has_value(); }

bool BitchatImageController::canSend() const {
    return active() && !working() && !m_sent && m_prepared && m_prepared->current();
}

// The pointer lasts only until the clip is hidden or replaced, so callers must not keep it across
// a wait.
const BitchatImageClip* BitchatImageController::clip() const {
    return active() && m_clip ? &*m_clip : nullptr;
}

// m_onScreen is not tested: a system picker in front hides the page, and its work must survive
// that as long as the route is present.
BitchatImageCheck BitchatImageController::workCheck(int generation) const {
    const QPointer<const BitchatImageController> self(this);
    return [self, generation] {
        return self && self->m_generation == generation && self->m_routePresent && self->data();
    };
}

void BitchatImageController::context(bool visible, bool present) {
    m_onScreen = visible;
    m_routePresent = present;
    sync();
}

void BitchatImageController::sync() {
    // m_syncing stops nested calls, since releasing the waiter or retiring tokens can run other
    // code.
    if (m_closed || m_syncing) return;
    m_syncing = true;
    syncPicker();
    const bool now = active();
    const bool moved = now != m_wasActive;
    if (moved) {
        m_wasActive = now;
        if (!now) {
            hide();
            // Going off screen only drops the picture. From an active page at generation 4,
            // context(false, true) leaves 4 and a running save goes on, while context(false,
            // false) makes it 5 and retires the save.
            if (!m_routePresent || !data()) {
                ++m_generation;
                retireSave();
            }
        }
    }
    m_syncing = false;
    // The flag is cleared first, so a context() call made in answer to the update is not dropped.
    if (moved) update();
}

void BitchatImageController::hide() {
    retireToken(m_holdToken);
    retireToken(m_clipToken);
    if (m_prepared) std::exchange(m_prepared, nullptr)->retire();
    m_clip.reset();
}

void BitchatImageController::retireSave() { retireToken(m_saveToken); }

void BitchatImageController::syncPicker() {
    if (!m_pickerToken) return;
    if (m_closed || !m_pickerToken->current()) m_pickerToken->retire();
    // Both outcomes release the waiter: the page is back, or the token has lapsed. resumePicker()
    // tells them apart.
    if ((!m_pickerToken->current() || active()) && m_pickerWaiter) m_pickerWaiter->complete();
}

QCoro::Task<bool> BitchatImageController::resumePicker(int generation, BitchatImageToken token) {
    if (token != m_pickerToken || !token->current()) co_return false;
    if (!active()) {
        const SharedResult<void> waiter;
        m_pickerWaiter = waiter;
        syncPicker();
        // The system picker usually hid the page: the photo is prepared
        // once it is back in front.
        co_await waiter;
    }
    co_return token == m_pickerToken && token->current() && current(generation);
}

SharedResult<void> BitchatImageController::work(Body body) {
    // A refused call gives a completed result and leaves m_saved and m_failure as they were, so
    // completion alone does not mean success.
    if (m_inFlight || !active()) return SharedResult<void>::completed();
    const int generation = m_generation;
    const std::uint64_t id = m_nextWork++;
    const SharedResult<void> done;
    m_inFlight = done;
    m_inFlightId = id;
    m_saved = false;
    m_failure = nullptr;
    update();
    m_tasks.start([this, body = std::move(body), generation, id, done] { return runWork(body, generation, id, done); },
                  "bitchat image work");
    return done;
}

QCoro::Task<void> BitchatImageController::runWork(Body body, int generation, std::uint64_t id,
                                                  SharedResult<void> done) {
    try {
        auto running = body(generation);
        co_await running;
    } catch (...) {
        // A failure from an earlier generation is dropped, and one already noted is kept.
        if (current(generation) && !m_failure) m_failure = std::current_exception();
    }
    m_saving = false;
    m_revealing = false;
    // Cleared before done completes: a drain resumed by it asks again and must not find this work
    // still listed.
    if (m_inFlight && m_inFlightId == id) m_inFlight.reset();
    done.complete();
    update();
}

SharedResult<void> BitchatImageController::reveal(BitchatImageToken gesture) {
    if (!gesture || !canReveal()) return SharedResult<void>::completed();
    return work([this, gesture](int generation) { return revealBody(generation, gesture); });
}

SharedResult<void> BitchatImageController::save(BitchatImageToken gesture) {
    if (!gesture || !canSave()) return SharedResult<void>::completed();
    return work([this, gesture](int generation) { return saveBody(generation, gesture); });
}

SharedResult<void> BitchatImageController::send(BitchatImageToken gesture) {
    if (!gesture || !canSend()) return SharedResult<void>::completed();
    return work([this, gesture](int generation) { return sendBody(generation, gesture); });
}

QCoro::Task<void> BitchatImageController::revealBody(int generation, BitchatImageToken gesture) {
    if (!gesture->claim() || !current(generation)) co_return;
    BitchatImageToken work = newToken(workCheck(generation));
    m_revealing = true;
    update();
    // Held back so that the token cleanup below runs on failure too.
    std::exception_ptr failure;
    try {
        if (sendingForm()) {
            auto revealing = revealSending(generation, work);
            co_await revealing;
        } else {
            auto revealing = revealViewing(generation, gesture);
            co_await revealing;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (work == m_pickerToken) {
        m_pickerToken.reset();
        if (m_pickerWaiter) std::exchange(m_pickerWaiter, std::nullopt)->complete();
    }
    // A sending reveal that succeeded has made work its clip token, so it must stay current. In
    // the viewing form the gesture lives on instead, as m_holdToken, while its clip is shown.
    if (work != m_clipToken) work->retire();
    if (sendingForm() || !m_clip) gesture->retire();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatImageController::revealSending(int generation, BitchatImageToken work) {
    m_pickerToken = work;
    auto picking = m_sender->pick();
    const std::shared_ptr<const AttachmentSource> file = co_await picking;
    // A cancelled pick is no failure.
    if (!file) co_return;
    auto resuming = resumePicker(generation, work);
    if (!co_await resuming) co_return;
    const BitchatImageCheck purpose = [work] { return work->current(); };
    std::shared_ptr<PreparedBitchatImage> prepared;
    try {
        auto preparing = PreparedBitchatImage::prepare(purpose, m_sending.fileName, m_sending.preparer, file);
        prepared = co_await preparing;
    } catch (const BitchatImagePreparationRetired&) {
        // The page went or the work was superseded: nothing to show.
        co_return;
    }
    // Until m_prepared takes it over, this coroutine owns the prepared photo and retires it on
    // each early way out.
    if (!work->current() || !current(generation)) {
        prepared->retire();
        co_return;
    }
    std::int64_t frameBytes = 0;
    try {
        auto reading = m_sender->readMaximumFrameBytes();
        frameBytes = co_await reading;
    } catch (...) {
        prepared->retire();
        throw;
    }
    if (!work->current() || !current(generation)) {
        prepared->retire();
        co_return;
    }
    try {
        prepared->requireBudget(!m_sending.isPublic, frameBytes);
    } catch (...) {
        prepared->retire();
        throw;
    }
    m_prepared = prepared;
    m_clip = prepared->clip();
    ++m_clipSerial;
    m_clipToken = work;
}

QCoro::Task<void> BitchatImageController::revealViewing(int generation, BitchatImageToken gesture) {
    const QPointer<BitchatImageController> self(this);
    // Ties the load, and later the shown clip, to the gesture: once that lapses, the token does
    // too.
    BitchatImageToken load = newToken([self, gesture, generation] {
        return self && gesture->current() && self->current(generation);
    });
    const BitchatImageCheck check = [load] { return load->current(); };
    auto loading = m_viewer->load(check);
    std::optional<BitchatImageClip> clip = co_await loading;
    if (load->current() && clip) {
        if (!fitsTheViewer(*clip)) {
            load->retire();
            throw StateError(kBitchatImageTooLargeToShow);
        }
        m_clipToken = load;
        m_holdToken = gesture;
        m_clip = std::move(clip);
        ++m_clipSerial;
        co_return;
    }
    load->retire();
    // A clip that comes after the gesture lapsed is dropped quietly; a missing one is a failure
    // while the generation holds.
    if (!clip && current(generation)) throw StateError(kBitchatImageUnavailable);
}

QCoro::Task<void> BitchatImageController::saveBody(int generation, BitchatImageToken gesture) {
    if (!gesture->claim() || !current(generation) || !m_clip) {
        gesture->retire();
        co_return;
    }
    BitchatImageToken token = newToken(workCheck(generation));
    m_saveToken = token;
    m_saving = true;
    update();
    const BitchatImageCheck check = [token] { return token->current(); };
    // A copy, because hide() can empty m_clip while the save is waiting.
    const BitchatImageClip shown = *m_clip;
    std::exception_ptr failure;
    try {
        auto saving = m_opener->saveClip(shown, check);
        const bool answer = co_await saving;
        if (token->current()) m_saved = answer;
    } catch (...) {
        failure = std::current_exception();
    }
    token->retire();
    if (m_saveToken == token) m_saveToken.reset();
    gesture->retire();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatImageController::sendBody(int generation, BitchatImageToken gesture) {
    // The gesture is tested but not claimed here; admit() receives it.
    if (!gesture->current() || !current(generation) || !m_prepared) co_return;
    auto admitting = m_sender->admit(m_prepared, gesture);
    const bool admitted = co_await admitting;
    if (!current(generation)) co_return;
    if (!admitted) throw StateError(kBitchatImageNotAdmitted);
    hide();
    m_sent = true;
}

SharedResult<void> BitchatImageController::displayed(BitchatImageCheck visible) {
    if (sendingForm() || !m_viewing.reportsDisplay || !m_clipToken || !m_clip || !visible) {
        return SharedResult<void>::completed();
    }
    const QPointer<BitchatImageController> self(this);
    const BitchatImageToken token = m_clipToken;
    const std::uint64_t shown = m_clipSerial;
    const BitchatImageCheck check = [self, token, shown, visible] {
        return self && self->active() && self->m_clipToken == token && self->m_clip && self->m_clipSerial == shown &&
               token->current() && visible();
    };
    // m_reportedToken stops a second report of the same clip while one runs; it is cleared when
    // the report ends.
    if (!check() || m_reportedToken == token) return SharedResult<void>::completed();
    m_reportedToken = token;
    const SharedResult<void> done;
    const std::uint64_t id = m_nextReport++;
    m_reports.emplace(id, done);
    m_tasks.start(
        [this, token, check, done, id]() -> QCoro::Task<void> {
            try {
                auto reporting = m_viewer->onDisplayed(check);
                co_await reporting;
            } catch (...) {
                if (check() && !m_failure) {
                    m_failure = std::current_exception();
                    update();
                }
            }
            // Erased before done completes, so a resumed drain does not meet it again.
            m_reports.erase(id);
            if (m_reportedToken == token) m_reportedToken.reset();
            done.complete();
        },
        "bitchat image display report");
    return done;
}

QCoro::Task<void> BitchatImageController::duringErasure(bool allPrivate, std::function<QCoro::Task<void>()> next) {
    if (!allPrivate) {
        auto erasing = next();
        co_await erasing;
        co_return;
    }
    // A count, as erasures may overlap: with two running it goes 1, 2, 1, 0, and data() stays
    // false until the last ends. Raised before sync(), so that call sees the page as inactive and
    // frees a waiting pick for the drain.
    ++m_erasures;
    ++m_generation;
    hide();
    retireSave();
    sync();
    const QPointer<BitchatImageController> self(this);
    auto draining = drainOf(self, [this]() -> std::optional<SharedResult<void>> {
        if (m_inFlight) return m_inFlight;
        if (!m_reports.empty()) return m_reports.begin()->second;
        return std::nullopt;
    });
    co_await draining;
    std::exception_ptr failure;
    try {
        auto erasing = next();
        co_await erasing;
    } catch (...) {
        failure = std::current_exception();
    }
    // The controller may have gone during the erasure; otherwise the count falls after a failure
    // too.
    if (self) {
        --m_erasures;
        sync();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox
