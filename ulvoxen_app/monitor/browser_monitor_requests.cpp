// In-order, once-only answering of the browser monitor's requests.
#include "ulvoxen_app/monitor/browser_monitor_requests.h"

#include <utility>

namespace ulvox {

BrowserMonitorRequests::BrowserMonitorRequests(std::shared_ptr<BrowserMonitorWire> wire,
                                               std::function<bool()> isCurrent)
    : m_wire(std::move(wire)), m_current(std::move(isCurrent)) {}

BrowserMonitorRequests::~BrowserMonitorRequests() = default;

// One false from m_current retires the object for good, so a later true cannot revive it.
bool BrowserMonitorRequests::current() {
    if (m_retired) return false;
    if (!m_current()) retire();
    return !m_retired;
}

void BrowserMonitorRequests::retire() {
    m_retired = true;
    m_lastRequest.reset();
    m_lastAnswer.reset();
    m_wire->retire();
}

QCoro::Task<BrowserMonitorRequests::Answer> BrowserMonitorRequests::receive(Bytes request, Responder responder) {
    if (!current() || request.size() > BrowserMonitorWire::kMaxFrameBytes) co_return std::nullopt;
    // Tested before m_inProgress, so a repeat of the request still being answered waits for that
    // same result instead of being dropped.
    if (m_lastRequest && m_lastAnswer && sameBytes(request, *m_lastRequest)) {
        const SharedResult<Answer> answer = *m_lastAnswer;
        Answer value = co_await answer.wait(m_tasks.token());
        if (!current()) co_return std::nullopt;
        co_return Answer(value);
    }
    if (m_inProgress) co_return std::nullopt;
    std::optional<BrowserMonitorFrame> frame = m_wire->decode(request);
    // Nothing has been recorded here yet, so a refused frame leaves the sequence as it was: with 3
    // expected, 4 is refused and 3 is still accepted afterwards. An equal time passes.
    if (!frame || frame->sequence != m_expectedSequence || frame->timeMs < m_lastTime) co_return std::nullopt;
    m_lastRequest = std::move(request);
    const SharedResult<Answer> answer;
    const SharedResult<void> done;
    m_lastAnswer = answer;
    m_inProgress = done;
    m_lastTime = frame->timeMs;
    ++m_expectedSequence;
    // Runs as a task of this object, so each caller, first or repeated, only waits on `answer`.
    m_tasks.start(
        [this, answer, done, responder = std::move(responder), frame = std::move(*frame)]() -> QCoro::Task<void> {
            try {
                Answer value = co_await responder(frame);
                answer.complete(std::move(value));
            } catch (...) {
                answer.fail(std::current_exception());
            }
            if (m_inProgress && m_inProgress->sameAs(done)) m_inProgress.reset();
            done.complete();
        },
        "browser monitor responder");
    Answer value = co_await answer.wait(m_tasks.token());
    // The session may have ended during the wait; its answer is then withheld.
    if (!current()) co_return std::nullopt;
    co_return Answer(value);
}

QCoro::Task<void> BrowserMonitorRequests::close() {
    retire();
    // retire() leaves m_inProgress set, so a responder still running is waited for even though its
    // answer is no longer handed out.
    if (m_inProgress) {
        const SharedResult<void> running = *m_inProgress;
        co_await running;
    }
}

}  // namespace ulvox
