/*
 * Runs the blocking WLAN calls on a thread of their own and carries requests and replies across as
 * queued messages. request() files a pending result under a new id and posts the message; the
 * command loop handles it as a coroutine and posts a reply with the same id, which receiveReply()
 * matches to the pending result. Nothing may be sent before the loop's first message completes
 * m_port. close() sends "dispose", which undoes a running session, closes the API and ends the
 * thread; a thread that ends without it fails all that is pending.
 */
#include "ulvoxen_app/links/windows_wlan/windows_wlan_worker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QCoroTask>

#include "ulvox_async/rendezvous.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/hotspot_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/links/windows_wlan/windows_hotspot_session.h"

namespace ulvox {

// The worker's side: lives in the worker's thread and waits only on that
// thread's own timers, never on the application's loop. It owns the request
// it is running: a thread that ends mid-request (a crash, or the quit after
// "dispose") never resumes its waits, so deleting the loop cancels them and
// the request unwinds here instead of staying suspended for good.
class WindowsWlanCommandLoop : public QObject {
public:
    WindowsWlanCommandLoop(WindowsWlanWorker::ApiFactory factory, QObject* application)
        : m_factory(std::move(factory)), m_application(application) {
        m_clock.start();
    }

    // The queued call runs in the application object's thread, and Qt drops it if that object is
    // destroyed first.
    void post(std::function<void(WindowsWlanWorker&)> toApplication) {
        auto* application = m_application;
        QMetaObject::invokeMethod(
            application,
            [application, toApplication] { toApplication(*static_cast<WindowsWlanWorker*>(application)); },
            Qt::QueuedConnection);
    }

    void receive(Value message) {
        const Value* id = message.map() ? message.map()->find("id") : nullptr;
        // Without an integer id no reply could be matched to its request, so the message is
        // dropped.
        if (id == nullptr || !id->isInteger()) return;
        const std::int64_t requestId = *id->integer();
        // Each request is a task of its own, so a "stop" can be handled while a "join" is still
        // waiting in a pause.
        m_tasks.start([this, requestId, message = std::move(message)]() { return handle(requestId, message); },
                      "windows wlan request");
    }

private:
    void reply(std::int64_t id, const char* key, Value value) {
        Value answer(ValueMap{{"id", id}, {key, std::move(value)}});
        post([answer](WindowsWlanWorker& worker) { worker.receiveReply(answer); });
    }

    // Turns an exception into the short code that crosses the threads. The text of an unexpected
    // error goes to the log and the caller sees just "UNAVAILABLE".
    static std::string codeOf(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const WindowsWlanFailure& failure) {
            return failure.code();
        } catch (const WindowsPublicNetworkRequired&) {
            return "PUBLIC_NETWORK";
        } catch (const std::exception& other) {
            qCInfo(lcPlatform) << "windows wlan worker:" << other.what();
            return "UNAVAILABLE";
        }
    }

    QCoro::Task<void> handle(std::int64_t id, Value message) {
        const Value* methodValue = message.map()->find("method");
        const std::string method = methodValue && methodValue->isText() ? *methodValue->text() : std::string();
        try {
            // A "dispose" is still let in, so that one can follow another.
            if (m_disposing && method != "dispose") throw WindowsWlanFailure("CLOSED");
            if (method == "dispose") {
                // Raised before the first wait, so that requests arriving while the session stops
                // are refused.
                m_disposing = true;
                try {
                    if (m_session) {
                        auto stopping = m_session->stop();
                        co_await stopping;
                        m_session.reset();
                    }
                    if (m_api) m_api->close();
                } catch (...) {
                    // A failed stop or close leaves the worker usable, and the next "dispose" can
                    // try again.
                    m_disposing = false;
                    throw;
                }
                // The reply is queued on the application's loop before this thread quits, so it
                // still arrives after the thread has ended.
                reply(id, "result", Value());
                QThread::currentThread()->quit();
                co_return;
            }
            // Made here, on the worker's thread. If the factory throws, m_api stays empty and the
            // next request tries again.
            if (!m_api) m_api = m_factory();
            const Value* bodyValue = message.map()->find("body");
            if (bodyValue == nullptr || !bodyValue->isMap()) throw WindowsWlanFailure("INVALID");
            const ValueMap body = *bodyValue->map();
            if (method == "state") {
                reply(id, "result", Value(ValueMap{{"canJoin", !m_api->interfaces().empty()}}));
                co_return;
            }
            if (method == "join") {
                // A session stays in place after a failed start too, because the Wi-Fi may still
                // have to be put back. Until a "stop" with its token succeeds, further joins get
                // "BUSY".
                if (m_session) throw WindowsWlanFailure("BUSY");
                const Value* token = body.find("token");
                if (token == nullptr || !token->isText()) throw WindowsWlanFailure("INVALID");
                auto session = std::make_shared<WindowsHotspotSession>(
                    *m_api, *token->text(), HotspotParameters::fromPrivateMap(body),
                    [this] { return std::chrono::milliseconds(m_clock.elapsed()); },
                    [this](std::chrono::milliseconds duration) { return pause(duration); });
                // Stored before the start is awaited, so that "stop" and "dispose" can find the
                // session and cancel it midway.
                m_session = session;
                const Value* confirmed = body.find("confirmed");
                auto starting = session->start(confirmed != nullptr && confirmed->isTrue());
                const std::string address = co_await starting;
                reply(id, "result", Value(ValueMap{{"sourceAddress", address}}));
                co_return;
            }
            if (method == "stop") {
                const Value* token = body.find("token");
                // This copy keeps the session alive across the wait, even if another request
                // resets m_session meanwhile.
                const auto session = m_session;
                // A missing or different token stops nothing and is still answered as done, so a
                // late stop cannot end someone else's join.
                if (session && token && token->isText() && *token->text() == session->token()) {
                    auto stopping = session->stop();
                    co_await stopping;
                    // By now another request may have cleared the session and a new join stored
                    // its own, which must not be dropped here.
                    if (m_session == session) m_session.reset();
                }
                reply(id, "result", Value());
                co_return;
            }
            throw WindowsWlanFailure("INVALID");
        } catch (const OperationCancelled&) {
            // The thread is going: nobody is left to read a reply.
            throw;
        } catch (...) {
            reply(id, "error", Value(codeOf(std::current_exception())));
        }
    }

    // A pause on this thread's own timer (the async library's sleep resumes
    // on the application's loop). The wake is queued to this loop, so the
    // timer is not destroyed inside its own signal; the owner's token ends
    // the pause at once with OperationCancelled.
    QCoro::Task<void> pause(std::chrono::milliseconds duration) {
        auto rendezvous = std::make_shared<detail::Rendezvous<void>>();
        QTimer timer;
        timer.setSingleShot(true);
        // The timer's slot holds a weak reference, so a wake that arrives after the pause has
        // ended finds nothing and does nothing.
        std::weak_ptr<detail::Rendezvous<void>> weak = rendezvous;
        QObject::connect(
            &timer, &QTimer::timeout, this,
            [weak] {
                if (auto self = weak.lock()) self->setValue(detail::Wake::now);
            },
            Qt::QueuedConnection);
        rendezvous->cancelWith(m_tasks.token());
        timer.start(duration);
        co_await detail::Rendezvous<void>::awaitable(std::move(rendezvous));
    }

    WindowsWlanWorker::ApiFactory m_factory;
    QObject* m_application;
    QElapsedTimer m_clock;
    std::unique_ptr<WindowsWlanApi> m_api;
    std::shared_ptr<WindowsHotspotSession> m_session;
    bool m_disposing = false;
    // Declared last and so destroyed first: the requests it owns use the session, the API and the
    // clock, which must still exist while they unwind.
    TaskOwner m_tasks;
};

WindowsWlanWorker::WindowsWlanWorker(ApiFactory factory)
    : m_thread(new QThread()), m_loop(new WindowsWlanCommandLoop(std::move(factory), this)) {
    // The loop is made without a parent, since Qt does not move an object that has one to another
    // thread.
    m_loop->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_loop, &QObject::deleteLater);
    // After a planned "dispose" m_disposing is set and the end of the thread is expected;
    // otherwise it counts as a crash.
    QObject::connect(m_thread, &QThread::finished, this, [this] {
        if (!m_disposing) workerFailed();
    });
    QObject::connect(m_thread, &QThread::started, m_loop, [loop = m_loop] {
        // The worker's first message: it is ready for requests.
        loop->post([](WindowsWlanWorker& worker) { worker.m_port.complete(); });
    });
}

WindowsWlanWorker::~WindowsWlanWorker() {
    // Cut first, so that the thread's end cannot call workerFailed() on an object being destroyed.
    // The wait then comes before the delete, as a running QThread must not be deleted.
    QObject::disconnect(m_thread, nullptr, this, nullptr);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

// The local pointer keeps the worker alive while the port is awaited. If the thread ends before
// its first message, workerFailed() fails the port and the wait ends with "WORKER".
QCoro::Task<std::shared_ptr<WindowsWlanWorker>> WindowsWlanWorker::spawn(ApiFactory factory) {
    std::shared_ptr<WindowsWlanWorker> worker(new WindowsWlanWorker(std::move(factory)));
    worker->m_thread->start();
    const SharedResult<void> port = worker->m_port;
    try {
        co_await port;
    } catch (...) {
        worker->failAll("WORKER");
        throw WindowsWlanFailure("WORKER");
    }
    co_return worker;
}

void WindowsWlanWorker::receiveReply(const Value& message) {
    const Value* id = message.map() ? message.map()->find("id") : nullptr;
    if (id == nullptr || !id->isInteger()) return;
    const auto found = m_pending.find(*id->integer());
    if (found == m_pending.end()) return;
    const SharedResult<Value> pending = found->second;
    // Removed before it is completed, so that whatever the completion resumes no longer finds this
    // id pending.
    m_pending.erase(found);
    const Value* error = message.map()->find("error");
    if (error != nullptr && error->isText()) {
        pending.fail(std::make_exception_ptr(WindowsWlanFailure(*error->text())));
        return;
    }
    const Value* result = message.map()->find("result");
    pending.complete(result ? *result : Value());
}

void WindowsWlanWorker::failAll(const std::string& code) {
    const auto error = std::make_exception_ptr(WindowsWlanFailure(code));
    m_port.fail(error);
    // The map is emptied before the first failure is delivered, so a resumed caller that changes
    // m_pending cannot disturb this loop.
    for (auto& [id, pending] : std::exchange(m_pending, {})) pending.fail(error);
}

void WindowsWlanWorker::workerFailed() {
    m_closed = true;
    failAll("WORKER");
}

QCoro::Task<Value> WindowsWlanWorker::request(std::string method, ValueMap body) {
    // Asked twice, before and after the wait for the port, because a close or a crash may happen
    // in between.
    const auto refused = [this, &method] { return m_closed || (m_disposing && method != "dispose"); };
    if (refused()) throw WindowsWlanFailure("CLOSED");
    const SharedResult<void> port = m_port;
    co_await port;
    if (refused()) throw WindowsWlanFailure("CLOSED");
    const std::int64_t id = ++m_nextId;
    const SharedResult<Value> pending;
    // Filed before the message is posted, so that the reply always finds its entry.
    m_pending.emplace(id, pending);
    Value message(ValueMap{{"id", id}, {"method", method}, {"body", Value(std::move(body))}});
    auto* loop = m_loop;
    QMetaObject::invokeMethod(loop, [loop, message] { loop->receive(message); }, Qt::QueuedConnection);
    co_return co_await pending;
}

QCoro::Task<void> WindowsWlanWorker::close() {
    // Callers that close at the same time share one runClose() and its outcome.
    const SharedResult<void> closing = m_closing.run([this] { return runClose(); });
    co_await closing;
}

QCoro::Task<void> WindowsWlanWorker::runClose() {
    if (m_closed) co_return;
    // Set before the request, so that request() now refuses all but "dispose" and the thread's end
    // is not taken for a crash.
    m_disposing = true;
    try {
        auto disposing = request("dispose");
        co_await disposing;
    } catch (...) {
        m_disposing = false;
        // If the worker died meanwhile, it is closed already and the failed "dispose" no longer
        // matters; any other failure reopens it to requests.
        if (m_closed) co_return;
        throw;
    }
    m_closed = true;
    // Requests still unanswered, such as one the loop never replied to, end here instead of
    // waiting forever.
    failAll("CLOSED");
    m_thread->wait();
}

void WindowsWlanWorker::endWorkerThread() {
    auto* loop = m_loop;
    // m_disposing stays false here, so the finished signal takes the crash path through
    // workerFailed().
    QMetaObject::invokeMethod(loop, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
}

}  // namespace ulvox
