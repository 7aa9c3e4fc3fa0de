/*
 * Runs the page for an incoming hello: showing its photo, accepting or rejecting it, and blocking
 * with a report. Two marks guard the waits: the generation, which ties taps and photo reads to one
 * build of the page, and the token, which ties an answer to the page that stayed in front. Before
 * an answer leaves, quietPhoto() ends any photo read. m_busy keeps answers and report retries
 * apart, and m_reported holds the profile for a report that is still to be finished. Success ends
 * in close(), which tells the page later, from the event loop.
 */
#include "ulvoxen_app/screens/social/sociable_incoming.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

SociableWavePhotoRead::~SociableWavePhotoRead() = default;
SociableIncomingPort::~SociableIncomingPort() = default;

namespace {

// An exception from the port reads as "no", so a failed check withholds an action and does not
// escape into the view.
template <typename F>
bool holds(F&& check) {
    try {
        return check();
    } catch (...) {
        return false;
    }
}

}  // namespace

SociableIncomingState::SociableIncomingState(std::shared_ptr<SociableIncomingPort> port, const AppLocalizations& texts,
                                             std::function<void()> changed, std::function<void()> close)
    : m_port(std::move(port)),
      m_genericError(texts.error_generic()),
      m_attachmentUnavailable(texts.attachmentUnavailable()),
      m_reportFailed(texts.sociableBlockedReportFailure()),
      m_changed(std::move(changed)),
      m_close(std::move(close)) {}

SociableIncomingState::~SociableIncomingState() = default;

void SociableIncomingState::notify() {
    if (m_changed && m_mounted && !m_disposed) m_changed();
}

void SociableIncomingState::setMessage(const QString& message) {
    m_message = message;
    notify();
}

bool SociableIncomingState::account() {
    return m_mounted && !m_disposed && holds([this] { return m_port->account(); });
}

bool SociableIncomingState::present() {
    return account() && holds([this] { return m_port->present(); });
}

bool SociableIncomingState::foreground() {
    return account() && m_routeCurrent && m_resumed && holds([this] { return m_port->foreground(); });
}

bool SociableIncomingState::photoAvailable() {
    return present() && holds([this] { return m_port->photoAvailable(); });
}

// Once a block has been started there is a profile to report, and the hello can no longer be
// answered another way.
bool SociableIncomingState::actionable() { return present() && !m_reported; }

std::optional<QByteArray> SociableIncomingState::photo() {
    // The foreground is asked at each reading, so the picture is withheld even when the port's
    // gate closes without a report that would have retired it.
    if (!m_thumbnail || !foreground() || !present()) return std::nullopt;
    return m_thumbnail;
}

bool SociableIncomingState::same(std::uint64_t generation, const Token& token) const {
    // An empty token leaves only the generation to match.
    return generation == m_generation && (!token || token == m_token);
}

void SociableIncomingState::setMounted(bool mounted) {
    if (m_mounted == mounted) return;
    m_mounted = mounted;
    // Leaving retires the photo and the answer's token. The same holds below when the route is
    // covered or the application is no longer resumed.
    if (!mounted) retire();
    notify();
}

void SociableIncomingState::setRouteCurrent(bool current) {
    if (m_routeCurrent == current) return;
    m_routeCurrent = current;
    if (!current) retire();
    notify();
}

void SociableIncomingState::setResumed(bool resumed) {
    if (m_resumed == resumed) return;
    m_resumed = resumed;
    if (!resumed) retire();
    notify();
}

void SociableIncomingState::dependenciesChanged() {
    if (m_disposed) return;
    if (!present()) {
        retire();
        // Closed unless a report is still owed or an answer runs.
        if (!m_reported && !m_busy) close();
    }
    notify();
}

void SociableIncomingState::close() {
    // Not reset anywhere below, so the page is asked to close at most once.
    if (m_closing) return;
    m_closing = true;
    retire();
    // The queued call holds the state weakly: if the state is gone by then, nothing happens.
    const std::weak_ptr<SociableIncomingState> weak = weak_from_this();
    // Queued because close() is called from within running steps and change handlers; the page's
    // callback runs after those have returned to the event loop.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
            const auto self = weak.lock();
            if (!self) return;
            self->m_port->closeConfirmation();
            // The page may have been left or disposed of while the call was queued.
            if (self->m_mounted && !self->m_disposed && self->m_close) self->m_close();
        },
        Qt::QueuedConnection);
}

void SociableIncomingState::retire() {
    // Without its token an answer still waiting in quietPhoto() gets false and is not sent.
    m_token.reset();
    retirePhoto();
}

// Leaves the token alone, unlike retire(), because quietPhoto() calls it on behalf of the very
// answer that owns the token. The result covers the closings started earlier as well as this one.
SharedResult<void> SociableIncomingState::retirePhoto() {
    ++m_generation;
    m_thumbnail.reset();
    m_photoLoading = false;
    if (auto consultation = std::exchange(m_consultation, nullptr)) {
        // The read is passed as a parameter because the lambda is a temporary: its captures would
        // be gone when the coroutine resumes, while parameters live in the coroutine frame.
        m_closings.push_back(
            SharedResult<void>::fromTask([](std::shared_ptr<SociableWavePhotoRead> read) -> QCoro::Task<void> {
                co_await read->close();
            }(std::move(consultation))));
    }
    return SharedResult<void>::fromTask(waitClosings(m_closings));
}

// Takes a copy of the list, so a closing added during a wait does not disturb the loop.
QCoro::Task<void> SociableIncomingState::waitClosings(std::vector<SharedResult<void>> closings) {
    for (const auto& closing : closings) {
        try {
            co_await closing;
        } catch (...) {
            // A closing that failed has ended all the same.
        }
    }
}

void SociableIncomingState::showPhoto(std::uint64_t generation) {
    if (!same(generation) || !present() || !foreground() || m_busy || m_photoLoading) return;
    if (!holds([this] { return m_port->photoAvailable() && m_port->hasPhotoChannel(); })) return;
    m_port->selectionFeedback();
    // Set before the task starts, so that a second tap is refused at once.
    m_photoLoading = true;
    m_message.clear();
    notify();
    m_tasks.start([self = shared_from_this(), generation] { return photoSteps(self, generation); },
                  "incoming wave photo");
}

QCoro::Task<void> SociableIncomingState::photoSteps(std::shared_ptr<SociableIncomingState> self,
                                                    std::uint64_t generation) {
    const std::weak_ptr<SociableIncomingState> weak = self;
    // The port receives this check along with the request. It holds the state weakly, so keeping
    // the check does not keep the page's state alive.
    const auto wanted = [weak, generation] {
        const auto state = weak.lock();
        return state && state->present() && state->foreground() && state->same(generation);
    };
    // Stricter than the check given to the port: once an answer is running, neither the picture
    // nor an error message may appear over it.
    const auto shownNow = [&] { return wanted() && !self->m_busy; };
    std::shared_ptr<SociableWavePhotoRead> consultation;
    bool held = false;
    try {
        consultation = self->m_port->openPhoto(wanted);
        ++self->m_photoReads;
        // Opening may itself have led to a retirement. The read is then not stored, and since no
        // retirement can find it, it is closed below.
        held = self->same(generation);
        if (held) self->m_consultation = consultation;
        std::optional<QByteArray> bytes = co_await consultation->request(wanted);
        if (shownNow()) {
            self->m_thumbnail = std::move(bytes);
            self->notify();
        }
    } catch (...) {
        if (shownNow()) self->setMessage(self->m_attachmentUnavailable);
    }
    // Read once: only the bytes stay, the read is closed at once, here
    // unless a retirement took it and closes it already.
    if (consultation && (!held || self->m_consultation == consultation)) {
        if (held) self->m_consultation.reset();
        try {
            co_await consultation->close();
        } catch (...) {
            if (shownNow()) self->setMessage(self->m_attachmentUnavailable);
        }
    }
    // After a retirement the flag may already belong to a newer read, so it is cleared only for
    // the generation that set it.
    if (self->m_mounted && self->same(generation)) {
        self->m_photoLoading = false;
        self->notify();
    }
}

// Ends the photo before any answer leaves; false when the page moved on.
QCoro::Task<bool> SociableIncomingState::quietPhoto(Token token) {
    // Keeps the state alive through both waits, whatever the caller holds.
    const auto self = shared_from_this();
    m_thumbnail.reset();
    m_photoLoading = false;
    notify();
    co_await m_port->finishPhoto();
    co_await retirePhoto();
    // The token is compared and not the generation, because retirePhoto() has just raised that
    // itself: an answer begun at generation 5 continues at 6 or later with its token unchanged.
    co_return self->present() && self->foreground() && self->m_token == token;
}

void SociableIncomingState::decide(std::uint64_t generation, bool accept) {
    if (!same(generation) || !present() || !foreground() || m_busy) return;
    // The token counts by its address alone; a fresh allocation differs from any other token still
    // held.
    m_token = std::make_shared<const int>(0);
    m_port->selectionFeedback();
    m_busy = true;
    m_message.clear();
    notify();
    m_tasks.start([self = shared_from_this(), accept] { return decideSteps(self, accept); }, "incoming wave answer");
}

QCoro::Task<void> SociableIncomingState::decideSteps(std::shared_ptr<SociableIncomingState> self, bool accept) {
    const Token token = self->m_token;
    try {
        // False means that the page was left during the wait, and then neither answer is sent.
        if (co_await self->quietPhoto(token)) {
            // The port returns true for failure, here and for block().
            const bool failed = accept ? co_await self->m_port->accept() : co_await self->m_port->reject();
            if (failed) {
                if (self->account()) self->setMessage(self->m_genericError);
            } else {
                self->close();
            }
        }
    } catch (...) {
        if (self->account()) self->setMessage(self->m_genericError);
    }
    // A retirement or a later answer may have replaced the token, and a newer one must not be
    // cleared.
    if (self->m_token == token) self->m_token.reset();
    if (self->m_mounted) {
        self->m_busy = false;
        self->notify();
    }
}

// Blocking takes two rounds: the photo is ended before the question is asked, and again after a
// yes, since the page is usable while the question stands.
void SociableIncomingState::confirmBlock(std::uint64_t generation) {
    if (!same(generation) || !present() || !foreground() || m_busy || m_confirming) return;
    m_token = std::make_shared<const int>(0);
    m_busy = true;
    m_message.clear();
    notify();
    m_tasks.start([self = shared_from_this()] { return blockSteps(self); }, "incoming wave block");
}

QCoro::Task<void> SociableIncomingState::blockSteps(std::shared_ptr<SociableIncomingState> self) {
    Token token = self->m_token;
    bool go = false;
    try {
        go = co_await self->quietPhoto(token);
    } catch (...) {
        if (self->account()) self->setMessage(self->m_genericError);
    }
    // The first round is over: token and busy flag are given back, so that the question does not
    // lock the page.
    if (self->m_token == token) self->m_token.reset();
    if (self->m_mounted) {
        self->m_busy = false;
        self->notify();
    }
    if (!go || !self->m_mounted || !self->present() || !self->foreground()) co_return;

    // From here m_confirming, not m_busy, prevents a second question.
    self->m_confirming = true;
    self->notify();
    std::optional<bool> answer;
    try {
        answer = co_await self->m_port->confirmBlock(holds([&] { return self->m_port->anonymous(); }));
    } catch (...) {
        answer.reset();
    }
    self->m_confirming = false;
    self->notify();
    // Cancelled or dismissed: the hello stays pending and the page usable.
    if (!answer || !*answer || !self->present() || !self->foreground() || self->m_busy) co_return;

    // The first token has been dropped, so the second round needs its own.
    token = std::make_shared<const int>(0);
    self->m_token = token;
    self->m_busy = true;
    self->m_message.clear();
    self->notify();
    try {
        if (co_await self->quietPhoto(token)) {
            PeerProfile profile;
            profile.id = self->m_port->deviceId();
            profile.name = self->m_port->name().toStdString();
            // Set before the block leaves: if the hello disappears because of it,
            // dependenciesChanged() sees a report owed and keeps the page open.
            self->m_reported = profile;
            self->m_port->selectionFeedback();
            self->notify();
            const bool failed = co_await self->m_port->block();
            if (self->account()) {
                // A reported failure is overruled when the port says the peer is blocked, and the
                // steps go on to the report. Otherwise the error is shown, and m_reported stays
                // set, so retryReport() can still be used.
                if (failed && !holds([&] { return self->m_port->blocked(); })) {
                    self->setMessage(self->m_genericError);
                } else {
                    co_await reportSteps(self);
                }
            }
        }
    } catch (...) {
        if (self->account()) self->setMessage(self->m_genericError);
    }
    if (self->m_token == token) self->m_token.reset();
    if (self->m_mounted) {
        self->m_busy = false;
        self->notify();
    }
}

// Blocks locally, then reports, then closes, and asks after each wait whether the account is still
// there. A lost account ends the steps without a message.
QCoro::Task<bool> SociableIncomingState::reportSteps(std::shared_ptr<SociableIncomingState> self) {
    if (!self->m_reported || !self->account()) co_return false;
    const PeerProfile profile = *self->m_reported;
    try {
        // A retry begins here again, also when this step had succeeded and only the report failed.
        co_await self->m_port->blockLocally();
        if (!self->account()) co_return false;
        co_await self->m_port->reportLocally(profile);
        if (!self->account()) co_return false;
        self->m_port->reported(profile);
        self->close();
        co_return true;
    } catch (...) {
        if (self->account()) {
            // The report stays owed: the page keeps only "Retry".
            self->setMessage(holds([&] { return self->m_port->blocked(); }) ? self->m_reportFailed
                                                                            : self->m_genericError);
        }
    }
    co_return false;
}

void SociableIncomingState::retryReport(std::uint64_t generation) {
    // present() is not asked, unlike for the other actions: after a block the hello may be gone
    // while its report is still owed.
    if (!same(generation) || !foreground() || m_busy || !m_reported) return;
    m_busy = true;
    m_message.clear();
    notify();
    m_tasks.start([self = shared_from_this()] { return retrySteps(self); }, "incoming wave report");
}

QCoro::Task<void> SociableIncomingState::retrySteps(std::shared_ptr<SociableIncomingState> self) {
    co_await reportSteps(self);
    if (self->m_mounted) {
        self->m_busy = false;
        self->notify();
    }
}

QCoro::Task<void> SociableIncomingState::dispose() {
    if (m_disposed) co_return;
    // Keeps the state alive until both waits below have ended.
    const auto self = shared_from_this();
    // Retired first, so that the closing of an open photo read is already in the list waited for
    // below.
    retire();
    m_disposed = true;
    // The block task may be waiting for an answer to the question, so the confirmation is closed
    // before the tasks are.
    if (m_confirming) m_port->closeConfirmation();
    try {
        co_await waitClosings(m_closings);
    } catch (...) {
    }
    co_await m_tasks.close();
}

}  // namespace ulvox
