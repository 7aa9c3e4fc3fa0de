/*
 * Holds the state behind the view that answers a peer's first Bitchat message. The host feeds it
 * through update, the QML reads its properties after each changed(), and a button reaches choose,
 * which starts run to hand the answer to the request. A generation number ties everything
 * together: leaving the resumed state, losing the route, a disabled view, a new request or
 * disposal raises it, and buttons or running answers made under an older number no longer count.
 * Helpers at the top decide the direction of each text line and guard a running answer.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_request_view.h"

#include <utility>

#include <QCoroTask>
#include <QFontMetricsF>
#include <QVariantMap>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {
namespace {

bool bitchatCharInRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
    for (const auto& [from, to] : ranges) {
        if (c >= from && c <= to) return true;
    }
    return false;
}

bool bitchatStrongLeftToRight(char32_t c) {
    return bitchatCharInRanges(c, {{U'A', U'Z'}, {U'a', U'z'}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x02B8},
                        {0x0300, 0x0590}, {0x0800, 0x1FFF}, {0x2C00, 0xFB1C}, {0xFDFE, 0xFE6F}, {0xFEFD, 0xFFFF}});
}

// These ranges and the left-to-right ones do not overlap. Characters in neither set, such as
// digits, spaces and anything above U+FFFF, decide no direction.
bool bitchatStrongRightToLeft(char32_t c) { return bitchatCharInRanges(c, {{0x0591, 0x07FF}, {0xFB1D, 0xFDFD}, {0xFE70, 0xFEFC}}); }

// The answer the page may take once: finished after one use, after a false
// step, a failure or a call from inside its own evaluation.
class BitchatRequestAdmission {
public:
    // `local` is called without a test and must not be empty; an empty `request` makes the check
    // fail.
    explicit BitchatRequestAdmission(std::function<bool()> local, std::function<bool()> request)
        : m_local(std::move(local)), m_request(std::move(request)) {}
    bool operator()() {
        if (m_finished) return false;
        // Reached when one of the two checks calls back into this one. The inner call fails and
        // sets m_finished, so the outer call fails as well.
        if (m_evaluating) {
            m_finished = true;
            return false;
        }
        m_evaluating = true;
        bool ok = false;
        try {
            // The local check runs again after the request's check, because that call may itself
            // have changed the view. A throwing check counts as a failed one.
            ok = m_local() && m_request && m_request() && m_local();
        } catch (...) {
            ok = false;
        }
        m_evaluating = false;
        // Failure latches: once false, the check stays false even if the screen comes back.
        // Success does not use it up, so it can be asked repeatedly until finish().
        if (!ok || m_finished) {
            m_finished = true;
            return false;
        }
        return true;
    }
    void finish() { m_finished = true; }

private:
    std::function<bool()> m_local;
    std::function<bool()> m_request;
    bool m_evaluating = false;
    bool m_finished = false;
};

}  // namespace

bool bitchatLineRightToLeft(const QString& line) {
    for (const char32_t c : line.toUcs4()) {
        if (bitchatStrongLeftToRight(c)) return false;
        if (bitchatStrongRightToLeft(c)) return true;
    }
    return false;
}

QVariantList bitchatTextLines(const QString& text) {
    QVariantList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        out.append(QVariantMap{{QStringLiteral("text"), line}, {QStringLiteral("rtl"), bitchatLineRightToLeft(line)}});
    }
    return out;
}

BitchatRequestViewState::BitchatRequestViewState(AppLocalizations texts, std::function<bool()> surface,
                                                 AppLifecycleBinding* lifecycle, QObject* parent)
    : QObject(parent),
      m_texts(std::move(texts)),
      m_surface(std::move(surface)),
      m_lifecycle(lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance()) {
    m_lifecycleState = m_lifecycle->state();
    QObject::connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_lifecycleState = state;
        // Raised when the application leaves the resumed state, so coming back does not revive an
        // answer that was running meanwhile.
        if (state != AppLifecycleState::resumed) ++m_generation;
        if (!m_disposed) Q_EMIT changed();
    });
}

BitchatRequestViewState::~BitchatRequestViewState() { dispose(); }

// Safe to repeat. Raising the generation makes the check of a running answer fail, and the
// disconnect stops further lifecycle updates.
void BitchatRequestViewState::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    ++m_generation;
    if (m_lifecycle) QObject::disconnect(m_lifecycle, nullptr, this, nullptr);
}

void BitchatRequestViewState::update(std::shared_ptr<const BitchatIncomingRequest> request,
                                     std::optional<QString> unavailableText, bool enabled, bool busy) {
    if (m_disposed) return;
    // Requests are compared by address, so passing the same object again keeps the outcome on
    // show. For a new one, dropping m_answering lets it be answered while the old answer is still
    // ending; that one no longer finds its token and leaves the new state alone.
    if (request != m_request) {
        ++m_generation;
        ++m_requestSerial;
        m_request = std::move(request);
        m_chosen.reset();
        m_answering.reset();
        m_stale = false;
        m_answerFailed = false;
    }
    if (!enabled) ++m_generation;
    m_unavailableText = std::move(unavailableText);
    m_enabled = enabled;
    m_busy = busy;
    Q_EMIT changed();
}

void BitchatRequestViewState::routeLost() {
    ++m_generation;
    if (!m_disposed) Q_EMIT changed();
}

bool BitchatRequestViewState::surfaceCurrent() const {
    if (m_disposed || !m_surface || !m_surface()) return false;
    return !m_lifecycleState || *m_lifecycleState == AppLifecycleState::resumed;
}

bool BitchatRequestViewState::current() const { return m_enabled && !m_stale && surfaceCurrent(); }

bool BitchatRequestViewState::answerable() const { return current() && !saving() && !m_chosen; }

// The order sets the priority: a view that is not current shows only the host's text, then a
// recorded choice wins over saving, and saving over an earlier failure.
QString BitchatRequestViewState::statusText() const {
    if (!current()) return m_unavailableText.value_or(QString());
    if (m_chosen) return m_texts.bitchatOkay();
    if (saving()) return m_texts.socialProfileSaving();
    if (m_answerFailed) return m_texts.error_generic();
    return {};
}

QString BitchatRequestViewState::heading() const {
    const QString name = m_request ? m_request->nickname : QString();
    return m_texts.notificationChatTitle(QString::fromStdString(isolatedNickname(name.toStdString())));
}

QString BitchatRequestViewState::body() const { return m_request ? m_request->body : QString(); }

QVariantList BitchatRequestViewState::lines() const { return bitchatTextLines(body()); }

bool BitchatRequestViewState::stacked(double availableWidth, const QFont& font) const {
    const QFontMetricsF metrics(font);
    const double widths = metrics.horizontalAdvance(m_texts.block_user()) +
                          metrics.horizontalAdvance(m_texts.reject()) + metrics.horizontalAdvance(m_texts.accept());
    // With labels 60, 50 and 70 wide the row needs 128 + 180 = 308, so the buttons stack at 300
    // but not at 308.
    return 128 + widths > availableWidth;
}

// An unknown choice is ignored. The result is dropped because run reports the outcome through the
// state and changed().
void BitchatRequestViewState::chooseAction(const QString& choice, int builtGeneration, int builtRequest) {
    BitchatRequestChoice chosen = BitchatRequestChoice::accept;
    if (choice == QStringLiteral("block")) {
        chosen = BitchatRequestChoice::block;
    } else if (choice == QStringLiteral("refuse")) {
        chosen = BitchatRequestChoice::refuse;
    } else if (choice != QStringLiteral("accept")) {
        return;
    }
    const SharedResult<void> started = choose(chosen, builtGeneration, builtRequest);
}

SharedResult<void> BitchatRequestViewState::choose(BitchatRequestChoice choice, int builtGeneration,
                                                   int builtRequest) {
    // A refused call completes at once without an error. The two numbers come from the moment the
    // button was built, so a tap on a button of an earlier state does nothing.
    if (m_disposed || static_cast<std::uint64_t>(builtGeneration) != m_generation ||
        builtRequest != m_requestSerial || !m_request || m_answering || m_chosen || m_stale || m_busy ||
        !m_enabled) {
        return SharedResult<void>::completed();
    }
    // Only the address of the token matters: it names this one answer. It is set before the task
    // starts, so a second tap is already refused.
    auto token = std::make_shared<const int>(0);
    m_answering = token;
    const std::uint64_t built = m_generation;
    return m_tasks.run(
        [this, choice, request = m_request, built, token]() { return run(choice, request, built, token); },
        "Bitchat request answer");
}

QCoro::Task<void> BitchatRequestViewState::run(BitchatRequestChoice choice,
                                               std::shared_ptr<const BitchatIncomingRequest> request,
                                               std::uint64_t built, std::shared_ptr<const void> token) {
    QPointer<BitchatRequestViewState> self(this);
    // Held weakly so that this check, which is handed to the request, does not keep the request
    // alive.
    const std::weak_ptr<const BitchatIncomingRequest> weakRequest = request;
    auto admission = std::make_shared<BitchatRequestAdmission>(
        [self, built, weakRequest] {
            if (!self || !self->surfaceCurrent() || self->m_generation != built) return false;
            const auto held = weakRequest.lock();
            return held && self->m_request == held && self->m_enabled && !self->m_stale;
        },
        request->current);
    // Every way out of run after this point goes through here. It ends the check handed to the
    // request, and clears m_answering only if it still belongs to this answer.
    const auto endAnswer = [self, token, admission] {
        admission->finish();
        if (self && self->m_answering == token) {
            self->m_answering.reset();
            if (!self->m_disposed) Q_EMIT self->changed();
        }
    };
    if (!(*admission)()) {
        // Stale stays set until update brings a different request, so the buttons do not become
        // answerable again for this one.
        m_stale = true;
        Q_EMIT changed();
        endAnswer();
        co_return;
    }
    m_answerFailed = false;
    Q_EMIT changed();
    const std::function<bool()> given = [admission] { return (*admission)(); };
    try {
        const bool recorded = co_await request->choose(choice, given).wait(m_tasks.token());
        // The view may be gone after the wait, so `self` is tested before any member. If the
        // request or generation moved on, the outcome is dropped, since the flags may already
        // describe another request.
        if (!self || self->m_disposed || self->m_request != request || self->m_generation != built) {
            endAnswer();
            co_return;
        }
        if (!(*admission)()) {
            m_stale = true;
        } else if (recorded) {
            m_chosen = choice;
        } else {
            // Neither chosen nor stale is set, so the user may try again once endAnswer has run.
            m_answerFailed = true;
        }
        Q_EMIT changed();
    } catch (const OperationCancelled&) {
        endAnswer();
        throw;
    } catch (...) {
        if (self && !self->m_disposed && self->m_request == request && self->m_generation == built) {
            m_answerFailed = true;
            Q_EMIT changed();
        }
    }
    endAnswer();
}

// QML reads this through a CONSTANT property, so only strings that stay the same for the life of
// the view belong here.
QVariantMap BitchatRequestViewState::texts() const {
    return {
        {QStringLiteral("verified"), QStringLiteral("Bitchat \u00b7 ") + m_texts.unverifiedContact()},
        {QStringLiteral("notice"), m_texts.bitchatTextNotice()},
        {QStringLiteral("learnMore"), m_texts.learnMore()},
        {QStringLiteral("external"), m_texts.bitchatExternalNotice()},
        {QStringLiteral("details"), m_texts.bitchatDetails()},
        {QStringLiteral("block"), m_texts.block_user()},
        {QStringLiteral("reject"), m_texts.reject()},
        {QStringLiteral("accept"), m_texts.accept()},
    };
}

}  // namespace ulvox
