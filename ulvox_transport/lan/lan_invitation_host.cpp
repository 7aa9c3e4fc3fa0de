// The invitation host: currency, start, accepts, links and close.
#include "ulvox_transport/lan/lan_invitation_host.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvox_transport/lan/lan_attachment.h"
#include "ulvox_transport/lan/lan_close_all.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_transport_state.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {
namespace {

// The owner's stream, passed on chunk by chunk while the host serves.
class InvitationGuardedStream final : public LanByteStream {
public:
    // Takes ownership of the inner stream. `serving` is asked twice per chunk, so it must stay
    // callable for as long as the stream lives, even after the host has gone.
    InvitationGuardedStream(std::unique_ptr<LanByteStream> inner, std::function<bool()> serving)
        : m_inner(std::move(inner)), m_serving(std::move(serving)) {}

    // Checks before the read and again after it, because the host can end while the read is
    // suspended. A chunk that arrives after the end is dropped and the reader gets the error
    // instead.
    QCoro::Task<std::optional<Bytes>> next() override {
        if (!m_serving()) throw StateError(LanInvitationHost::kLocalSharingEnded);
        auto reading = m_inner->next();
        auto chunk = co_await std::move(reading);
        if (!m_serving()) throw StateError(LanInvitationHost::kLocalSharingEnded);
        co_return chunk;
    }

    // Skips the serving check on purpose: the owner's stream must still be cancellable once the
    // host has ended.
    QCoro::Task<void> cancel() override {
        auto cancelling = m_inner->cancel();
        co_await std::move(cancelling);
    }

private:
    std::unique_ptr<LanByteStream> m_inner;
    std::function<bool()> m_serving;
};

// Whether the host still exists and its HTTP side serves.
bool invitationHostServing(const std::weak_ptr<LanInvitationHost>& weak) {
    // The lock keeps the host alive for the length of the check. Asking is not passive:
    // httpCurrent() runs the owner's check and may end the host for good.
    const auto host = weak.lock();
    return host && host->httpCurrent();
}

// Ready-made empty answers, so that the callbacks in start() can refuse a request without being
// coroutines themselves.
QCoro::Task<std::optional<LanContent>> noInvitationContent() { co_return std::nullopt; }
QCoro::Task<std::optional<LanStreamContent>> noInvitationStream() { co_return std::nullopt; }

// The host part of a listening WebSocket URI as an http origin.
std::string invitationOriginOf(const std::string& socketUri) {
    const QUrl url(QString::fromStdString(socketUri));
    auto host = url.host().toStdString();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(url.port());
}

}  // namespace

// Holds the link through a QPointer and does not own it; the pointer turns null when the link is
// destroyed.
LanInvitationChannel::LanInvitationChannel(WebSocketFrameLink* link) : m_link(link) {}

// The first call decides what gets closed. A session set afterwards does not change the stored
// result, and when session and link are both gone the result is already complete.
SharedResult<void> LanInvitationChannel::close() {
    if (m_close) return *m_close;
    if (m_session) {
        m_close = m_session->close(LanInvitationHost::kInvitationEnded);
    } else if (m_link) {
        QPointer<WebSocketFrameLink> link = m_link;
        // The link is passed as a parameter, which is copied into the coroutine frame, so the
        // running close does not depend on this channel. It is tested again because it may be gone
        // by the time the body runs.
        m_close = SharedResult<void>::fromTask([](QPointer<WebSocketFrameLink> socket) -> QCoro::Task<void> {
            if (!socket) co_return;
            auto closing = socket->close();
            co_await std::move(closing);
        }(link));
    } else {
        m_close = SharedResult<void>::completed();
    }
    return *m_close;
}

void LanInvitationChannel::setSession(SecureSession* session) { m_session = session; }

SecureSession* LanInvitationChannel::session() const { return m_session.data(); }

LanInvitationHost::LanInvitationHost(LanTransport& transport, std::shared_ptr<AppInvitation> invitation,
                                     std::shared_ptr<const int> temporaryOwner, InvitationHttpCurrent httpCurrent)
    : m_transport(&transport),
      m_invitation(std::move(invitation)),
      m_temporaryOwner(std::move(temporaryOwner)),
      m_httpCurrent(std::move(httpCurrent)) {}

LanInvitationHost::~LanInvitationHost() { m_tasks.cancel(); }

bool LanInvitationHost::transportAllows() const {
    return m_transport && m_transport->d->canHostInvitation(m_temporaryOwner);
}

// Starts from the latch, then asks the transport, the owner and the transport once more. Example:
// the owner gives no answer, the in-person addition is active and the invitation is live, so the
// result is true; had the invitation lapsed, the host would end here and later calls would return
// false at once.
bool LanInvitationHost::httpCurrent() {
    // The owner's check may call back into this host. Such a nested call gets false without ending
    // anything, which prevents endless recursion.
    if (m_ended || m_evaluating) return false;
    m_evaluating = true;
    try {
        if (m_closing || !transportAllows()) {
            end();
        } else {
            std::optional<bool> answer;
            if (m_httpCurrent) answer = m_httpCurrent();
            if (!answer) {
                const auto& inPerson = m_transport->d->inPersonAdditionActive;
                answer = inPerson && inPerson() && m_invitation->live();
            }
            // Asked again because the owner's check is foreign code that may have closed the host
            // or changed the transport meanwhile.
            if (!*answer || m_closing || !transportAllows()) end();
        }
    } catch (const std::exception& error) {
        // A check that throws counts as a refusal and ends the host permanently, unlike the
        // failure in current(), which affects that one call.
        qCDebug(lcLan) << "invitation host check failed:" << error.what();
        end();
    }
    m_evaluating = false;
    return !m_ended;
}

// Unlike httpCurrent(), the in-person and liveness tests here do not latch: a false from them
// leaves the HTTP side serving, and a later call can be true again.
bool LanInvitationHost::current() {
    if (!httpCurrent() || !m_transport) return false;
    const auto& inPerson = m_transport->d->inPersonAdditionActive;
    if (!inPerson || !inPerson()) return false;
    try {
        return m_invitation->live();
    } catch (const std::exception& error) {
        qCDebug(lcLan) << "invitation check failed:" << error.what();
        return false;
    }
}

QCoro::Task<void> LanInvitationHost::start(LanContentCallback content, LanStreamContentCallback streamContent,
                                           std::optional<std::set<std::string>> bindAddresses) {
    if (!current()) throw StateError(kLocalInvitationEnded);
    const auto& transportOptions = m_transport->d->options;
    LanHostOptions options;
    options.path = m_invitation->socketPath();
    options.bindAddresses = std::move(bindAddresses);
    options.interfaceAddresses = transportOptions.interfaceAddresses;
    options.listLoopbackAliases = transportOptions.listLoopbackAliases;
    // The host is the transport's: it outlives its LanHost and the callbacks.
    options.onSocket = [this](std::unique_ptr<WebSocketFrameLink> link, std::string remote) {
        accept(std::move(link), std::move(remote));
    };
    // The owner's answers and the streams they open may outlive this host
    // (the front stops waiting when the host goes, the owner's work runs on):
    // they reach it only through a weak reference.
    std::weak_ptr<LanInvitationHost> weakHost = weak_from_this();
    options.content = [this, weakHost, content = std::move(content)](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
        // Refused before the owner is asked: no callback given, a URI with a query, or a host that
        // has ended.
        if (!content || uri.hasQuery() || !httpCurrent()) return noInvitationContent();
        // A lambda without captures, called at once: its parameters live in the coroutine frame,
        // whereas captures would die with the closure while the owner is still working.
        return [](std::weak_ptr<LanInvitationHost> host, LanContentCallback owner,
                  QUrl asked) -> QCoro::Task<std::optional<LanContent>> {
            auto asking = owner(std::move(asked));
            auto answer = co_await std::move(asking);
            // The owner may have taken long enough for the host to end, so a finished answer is
            // still withheld.
            if (!invitationHostServing(host)) co_return std::nullopt;
            co_return answer;
        }(weakHost, content, std::move(uri));
    };
    options.streamContent = [this, weakHost, streamContent = std::move(streamContent)](
                                QUrl uri) -> QCoro::Task<std::optional<LanStreamContent>> {
        if (!streamContent || uri.hasQuery() || !httpCurrent()) return noInvitationStream();
        return [](std::weak_ptr<LanInvitationHost> host, LanStreamContentCallback owner,
                  QUrl asked) -> QCoro::Task<std::optional<LanStreamContent>> {
            auto asking = owner(std::move(asked));
            auto answer = co_await std::move(asking);
            if (!answer || !invitationHostServing(host)) co_return std::nullopt;
            auto serving = [host] { return invitationHostServing(host); };
            // Shared so that the opener below can be copied and still keep the owner's content
            // alive until it is opened.
            auto source = std::make_shared<LanStreamContent>(std::move(*answer));
            std::optional<LanStreamContent> guarded(
                LanStreamContent(source->length(), [source, serving]() -> std::unique_ptr<LanByteStream> {
                    // Opening can come well after the answer was given, hence a check of its own;
                    // from then on the guarded stream checks around every chunk.
                    if (!serving()) throw StateError(kLocalSharingEnded);
                    return std::make_unique<InvitationGuardedStream>(source->open(), serving);
                }));
            co_return guarded;
        }(weakHost, streamContent, std::move(uri));
    };
    auto starting = LanHost::start(m_transport->d->timers, std::move(options));
    m_host = co_await std::move(starting);
    // The host may have ended while the listener was starting. m_host is already set at this
    // point, so closeSteps() can still close the listener.
    if (!httpCurrent()) throw StateError(kLocalSharingEnded);
}

// Registers the channel and its result before the task starts, so a close that begins meanwhile
// finds both.
void LanInvitationHost::accept(std::unique_ptr<WebSocketFrameLink> link, std::string remote) {
    auto channel = std::make_shared<LanInvitationChannel>(link.get());
    m_channels.push_back(channel);
    SharedResult<void> done;
    m_accepts.push_back(done);
    const bool started = m_tasks.start(
        [this, done, link = std::move(link), remote = std::move(remote), channel]() mutable -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                auto attaching = attachChannel(std::move(link), std::move(remote), channel);
                co_await std::move(attaching);
            } catch (...) {
                failure = std::current_exception();
            }
            // Removed before the result settles, so a close that copies the list later does not
            // wait for this accept. A close that already holds a copy still sees its outcome.
            std::erase_if(m_accepts, [&done](const SharedResult<void>& accept) { return accept.sameAs(done); });
            if (failure) {
                done.fail(failure);
            } else {
                done.complete();
            }
        },
        "LAN invitation accept");
    // Without this, closeSteps() would wait forever on an accept that was never started.
    if (!started) done.complete();
}

QCoro::Task<void> LanInvitationHost::attachChannel(std::unique_ptr<WebSocketFrameLink> link, std::string remote,
                                                   std::shared_ptr<LanInvitationChannel> channel) {
    // Stays false when the checks throw, so a failing check turns the socket away.
    bool admit = false;
    try {
        admit = current() && m_invitation->available();
    } catch (const std::exception& error) {
        qCDebug(lcLan) << "invitation check failed:" << error.what();
    }
    if (!admit || !m_transport) {
        auto closing = link->close();
        co_await std::move(closing);
        dropChannel(channel);
        co_return;
    }
    LanAttachOptions options;
    options.source = std::move(remote);
    options.invitationHost = weak_from_this();
    options.invitationChannel = channel;
    std::exception_ptr failure;
    try {
        auto attaching = LanAttachment::attach(*m_transport->d, std::move(link), std::move(options));
        co_await std::move(attaching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The attachment closed the socket already.
        dropChannel(channel);
        // Passed on to accept(), which stores it in the accept's result.
        std::rethrow_exception(failure);
    }
}

QCoro::Task<std::vector<std::string>> LanInvitationHost::addresses() {
    std::vector<std::string> links;
    if (!m_host || !current() || !m_invitation->available()) co_return links;
    auto listing = m_host->addresses();
    const auto bound = co_await std::move(listing);
    // Everything is tested again after the wait, since the host can close or the invitation be
    // used up in between.
    if (!m_host || !current() || !m_invitation->available()) co_return links;
    for (const auto& address : bound) links.push_back(m_invitation->qrAt(invitationOriginOf(address)).encode());
    co_return links;
}

SharedResult<void> LanInvitationHost::close() {
    if (m_close) return *m_close;
    // The steps run under m_tasks, so destroying the host cancels a close still in progress.
    m_close = m_tasks.run([this] { return closeSteps(); });
    return *m_close;
}

QCoro::Task<void> LanInvitationHost::closeSteps() {
    std::vector<std::shared_ptr<LanInvitationChannel>> closing;
    // Chosen before the first wait. Example without a temporary owner: of three channels, one
    // connected, one still connecting and one without a session, the last two are closed. With a
    // temporary owner all three are.
    for (const auto& channel : m_channels) {
        const auto* session = channel->session();
        const bool keep = !m_temporaryOwner && session && session->state() == SessionState::connected;
        if (!keep) closing.push_back(channel);
    }
    // Set before anything is awaited, so httpCurrent() is false from here on and sockets accepted
    // during the close are turned away by attachChannel().
    m_closing = true;
    m_ended = true;
    m_invitation->retire();
    if (m_pendingStart) {
        try {
            // start() sets m_host only when the listener is up, so closing earlier could miss it.
            // A failed start is merely logged, but cancellation stops the close.
            co_await m_pendingStart->wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcLan) << "invitation host start failed before it closed:" << error.what();
        }
    }
    LanCloseAll steps;
    auto closingHost = steps.run([this]() -> QCoro::Task<void> {
        if (!m_host) co_return;
        auto closed = m_host->close();
        co_await closed.wait(m_tasks.token());
    });
    co_await std::move(closingHost);
    for (const auto& channel : closing) {
        auto closingChannel = steps.run([this, channel]() -> QCoro::Task<void> {
            auto closed = channel->close();
            co_await closed.wait(m_tasks.token());
        });
        co_await std::move(closingChannel);
    }
    // Copied because accepts erase themselves from m_accepts as they finish, which would
    // invalidate the iteration across the waits.
    const auto accepts = m_accepts;
    for (const auto& accept : accepts) {
        auto waiting = steps.run([this, accept]() -> QCoro::Task<void> { co_await accept.wait(m_tasks.token()); });
        co_await std::move(waiting);
    }
    // Connected sessions that were kept lose their link to this host here: ownsSession() no longer
    // recognises them.
    m_channels.clear();
    m_claims.clear();
    m_closed = true;
    // The transport may already hold a different host, which must not be released by this one.
    if (m_transport && m_transport->d->invitationHost.get() == this) {
        // Released from the event loop: this close may hold the last reference.
        auto released = std::move(m_transport->d->invitationHost);
        QMetaObject::invokeMethod(m_transport.data(), [released] {}, Qt::QueuedConnection);
    }
    // Comes last so that a failed step is reported only after the host has been cleared and
    // released.
    steps.finish();
}

bool LanInvitationHost::ownsSession(const SecureSession& session) const {
    for (const auto& channel : m_channels) {
        if (channel->session() == &session) return true;
    }
    return false;
}

// Null without a claim, and also when the claim's session has been destroyed.
SecureSession* LanInvitationHost::claimedSession() const {
    const auto& claim = m_invitation->currentClaim();
    return claim ? claim->session().data() : nullptr;
}

// The pointer serves as a map key and is not dereferenced. A second claim for the same session
// replaces the first.
void LanInvitationHost::keepClaim(SecureSession* session, std::shared_ptr<AppInvitationClaim> claim) {
    m_claims[session] = std::move(claim);
}

void LanInvitationHost::dropClaim(SecureSession* session) { m_claims.erase(session); }

// False for a session without a kept claim as well as for a claim that has lapsed.
bool LanInvitationHost::claimCurrent(SecureSession* session) const {
    const auto found = m_claims.find(session);
    return found != m_claims.end() && found->second->current();
}

// Matches by pointer identity; a channel already removed is ignored. Pass a separate shared_ptr,
// not a reference into m_channels, because erasing moves the elements.
void LanInvitationHost::dropChannel(const std::shared_ptr<LanInvitationChannel>& channel) {
    std::erase(m_channels, channel);
}

}  // namespace ulvox
