// The WLAN worker: the Windows WLAN calls block, so they run on a thread of
// their own with its own event loop. The application talks to it by messages
// only: a request {"id", "method", "body"} and a reply {"id", "result"} or
// {"id", "error": code}. Inside, a command loop answers "state", "join",
// "stop" and "dispose", with at most one hotspot session at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/links/windows_wlan/windows_wlan_api.h"

class QThread;

namespace ulvox {

class WindowsWlanCommandLoop;

class WindowsWlanWorker : public QObject {
    Q_OBJECT
public:
    // Made in the worker's thread at the first request other than "dispose".
    using ApiFactory = std::function<std::unique_ptr<WindowsWlanApi>()>;

    ~WindowsWlanWorker() override;

    // Starts the thread and waits for its command loop.
    static QCoro::Task<std::shared_ptr<WindowsWlanWorker>> spawn(ApiFactory factory = createNativeWindowsWlanApi);

    // WindowsWlanFailure with the worker's code; "CLOSED" after close, or
    // during it for anything but "dispose"; "WORKER" once the worker died.
    QCoro::Task<Value> request(std::string method, ValueMap body = {});
    QCoro::Task<void> close();
    bool isClosed() const { return m_closed; }

    // Tests only: ends the worker's thread as a crash would, without reply.
    void endWorkerThread();

private:
    friend class WindowsWlanCommandLoop;
    explicit WindowsWlanWorker(ApiFactory factory);
    void receiveReply(const Value& message);
    void workerFailed();
    void failAll(const std::string& code);
    QCoro::Task<void> runClose();

    QThread* m_thread;
    WindowsWlanCommandLoop* m_loop;
    SharedResult<void> m_port;
    std::map<std::int64_t, SharedResult<Value>> m_pending;
    std::int64_t m_nextId = 0;
    bool m_closed = false;
    bool m_disposing = false;
    SingleFlight<void> m_closing;
};

}  // namespace ulvox
