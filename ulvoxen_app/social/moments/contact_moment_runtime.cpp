/*
 * Moves moments between this account and its contacts: it pushes outgoing ones when a peer is
 * reachable and admits incoming ones to the journal. Pushing, sending and receiving all run
 * through runFor(), which records the contacts involved and gives the work a check to repeat after
 * each suspension. Erasing history and closing rely on that record to cancel operations and wait
 * for them before going on. The journal and the transport endpoint are created in onInit(), and
 * the endpoint's callbacks lead back into the same methods.
 */
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"
#include "ulvoxen_app/social/moments/moment_draft_text.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

using transport::ContactMomentAuthor;
using transport::ContactMomentPort;
using transport::ContactMomentReceipt;

namespace {

// An exception_ptr can only be examined by rethrowing it. The pointer must not be null.
bool cancelled(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MomentOperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Called from the member initialisers, where the m_guards reference is bound, so a missing
// repository has to be rejected here, before the constructor body runs.
MessageHistoryGuards& guardsOf(const std::shared_ptr<MessageRepository>& repository) {
    if (!repository) throw ArgumentError(ContactMomentRuntime::kForeignGraph);
    return repository->historyGuards();
}

}  // namespace

const char* momentPendingKindName(MomentPendingKind kind) {
    return kind == MomentPendingKind::withdrawal ? "MomentPendingKind.withdrawal" : "MomentPendingKind.publication";
}

ContactMomentRuntime::ContactMomentRuntime(std::shared_ptr<MessageRepository> guards, FailureLogger logger,
                                           AppServices& services, std::shared_ptr<SociableRuntime> sociable,
                                           std::shared_ptr<ContactMomentTransport> transport,
                                           MomentJournalBounds bounds)
    : AppComponent(services),
      m_guards(guardsOf(guards)),
      m_logger(std::move(logger)),
      m_sociable(std::move(sociable)),
      m_transport(std::move(transport)),
      m_bounds(bounds),
      m_tasks("Contact moments closed") {
    // All parts must come from the same service registry; a runtime mixed from two accounts'
    // services would check one history while writing to another. The identity of each part is
    // compared, not just its presence.
    const bool registered = m_sociable && m_transport && &m_sociable->services() == &services &&
                            services.contains<SociableRuntime>() && services.read<SociableRuntime>() == m_sociable;
    const bool sameDatabase =
        registered && services.contains<DatabaseService>() &&
        m_sociable->database() == static_cast<const void*>(services.read<DatabaseService>().get());
    const bool sameGuards = services.contains<MessageRepository>() && services.read<MessageRepository>() == guards;
    // sameDatabase is false whenever registered is, so m_sociable is known to be non-null by the
    // time login() is called.
    if (!sameDatabase || !sameGuards || !m_sociable->login()) throw ArgumentError(kForeignGraph);
    m_account = m_sociable->login()->userId.value().toStdString();
}

// Both callbacks are already empty after closeSteps(), which takes them out as it runs them, so
// they are not called twice.
ContactMomentRuntime::~ContactMomentRuntime() {
    if (m_stopDeviceEvents) m_stopDeviceEvents();
    if (m_unregisterGuard) m_unregisterGuard();
}

// False from the first step of closing, well before isClosed() reports it. That is what turns away
// new operations while the running ones wind down.
bool ContactMomentRuntime::current() {
    if (m_closingStarted || isClosed()) return false;
    try {
        return m_sociable->current();
    } catch (...) {
        return false;
    }
}

std::optional<MomentPendingKind> ContactMomentRuntime::pending() const {
    if (!m_pending) return std::nullopt;
    return m_pending->kind();
}

void ContactMomentRuntime::report(const std::exception_ptr& error) const {
    if (!m_logger) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        m_logger(std::string("Contact moments: ") + failure.what());
    } catch (...) {
        m_logger("Contact moments: unknown failure");
    }
}

void ContactMomentRuntime::setBusy(bool busy) {
    // The flag is stored in any case; only the notification is left out once the runtime is no
    // longer current.
    m_busy = busy;
    if (current()) update();
}

// --- readiness and operations ---------------------------------------------------

QCoro::Task<void> ContactMomentRuntime::ready() {
    // Before onInit() has created the journal, this counts as a cancellation, which runFor() does
    // not log.
    if (!m_store) throw MomentOperationCancelled();
    // Concurrent callers share one attempt, and a successful one is kept for good.
    if (!m_ready) m_ready = SharedResult<void>::fromTask(readySteps(shared_from_this()));
    // A local copy, because a failing attempt resets m_ready while its callers are still waiting
    // on it.
    auto attempt = *m_ready;
    co_await attempt;
}

QCoro::Task<void> ContactMomentRuntime::readySteps(std::shared_ptr<ContactMomentRuntime> self) {
    const auto attempt = self->m_ready;
    std::exception_ptr failure;
    try {
        auto sociable = self->m_sociable->ready();
        co_await sociable;
        auto journal = self->m_store->ready();
        co_await journal;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The next call tries again.
        self->m_ready.reset();
        std::rethrow_exception(failure);
    }
    (void)attempt;
    // Covers peers that were connected before readiness was reached. Each resumption is a task of
    // its own, so ready() does not wait for the pushes.
    for (const auto& device : self->m_transport->connectedDevices()) self->resumeReadyPeer(device);
}

// Runs the body as an operation on the given contacts. The body receives a check that turns false
// when the operation is cancelled, the runtime stops being current, or an erasure touches one of
// the contacts. Failures are rethrown to the caller after the operation has been taken off the
// record.
QCoro::Task<void> ContactMomentRuntime::runFor(std::set<std::string> contacts, Body body) {
    auto self = shared_from_this();
    auto operation = std::make_shared<Operation>();
    operation->contacts = std::move(contacts);
    // The check is copied into transport and journal callbacks that may outlive this call. Weak
    // pointers keep those copies from holding the runtime alive; they answer false once it is
    // gone.
    const std::weak_ptr<ContactMomentRuntime> weak = self;
    const std::weak_ptr<Operation> weakOperation = operation;
    std::function<bool()> allowed = [weak, weakOperation] {
        const auto runtime = weak.lock();
        const auto running = weakOperation.lock();
        if (!runtime || !running || running->cancelled || !runtime->current()) return false;
        const auto& account = runtime->m_account;
        // eraseHistory() cancels only operations that are already recorded. Asking the guards here
        // also refuses one that starts while the erasure is still going on.
        return !runtime->m_guards.erasingWhere([&](const MessageHistoryScope& scope) {
            return std::any_of(running->contacts.begin(), running->contacts.end(), [&](const std::string& contact) {
                return scope.allPrivate || scope.affectsPrivateConversation(account, contact);
            });
        });
    };
    // Refused before it is recorded, so an erasure or a close in progress has nothing more to wait
    // for.
    if (!momentCheckHolds(allowed)) throw MomentOperationCancelled();
    m_operations.insert(operation);
    std::exception_ptr failure;
    try {
        auto readiness = ready();
        co_await readiness;
        // Waiting for readiness may take long enough for an erasure or a close to begin, so the
        // check is repeated before the body starts.
        if (!momentCheckHolds(allowed)) throw MomentOperationCancelled();
        // The body stays in this coroutine's frame until the await ends, which keeps the captures
        // of the lambda coroutines passed in valid.
        auto running = body(allowed);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellations, and errors that follow from an operation no longer allowed, are not logged,
    // but they are still rethrown below.
    if (failure && !cancelled(failure) && momentCheckHolds(allowed)) report(failure);
    // Reached after success and failure alike. eraseHistory() and closeSteps() wait on finished,
    // so an operation that left without completing it would block them forever.
    m_operations.erase(operation);
    operation->finished.complete();
    if (failure) std::rethrow_exception(failure);
}

// Starts a push for a contact whose device is reachable. Failures end inside the task, since
// runFor() has already logged those worth reporting.
void ContactMomentRuntime::resumeReadyPeer(const std::string& contactId) {
    const std::weak_ptr<ContactMomentRuntime> weak = weak_from_this();
    m_tasks.start(
        [weak, contactId]() -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            try {
                auto running =
                    self->runFor({contactId}, [self, contactId](std::function<bool()> allowed) -> QCoro::Task<void> {
                        // Without an author for this contact there is nothing to push on behalf
                        // of, and the resumption ends quietly.
                        auto author = self->m_transport->prepareAuthor(self->m_endpoint, contactId, allowed);
                        if (!author) co_return;
                        // Nothing to wait on: the push starts its own operation.
                        self->sendAdmitted(std::move(*author), false);
                    });
                co_await running;
            } catch (...) {
            }
        },
        "Moment peer resumption");
}

bool ContactMomentRuntime::matches(const StoredMoment& moment, const std::string& contactId,
                                   const std::string& recipientFingerprint,
                                   const std::string& authorFingerprint) const {
    // Both keys must be the ones the moment was made for. If the contact had key F1 at publication
    // and now has F2, the moment is not sent to F2. An empty fingerprint matches nothing, not even
    // another empty one.
    const auto& audience = moment.content.audience;
    return audience.kind == MomentAudience::kContact && !audience.groupNumber && audience.id == contactId &&
           !recipientFingerprint.empty() && moment.recipientFingerprint == recipientFingerprint &&
           !authorFingerprint.empty() && moment.authorFingerprint == authorFingerprint;
}

// Gets a contact's outgoing moments moving. With synchronizeConnected set and a port already open,
// it sends over that port and is done. Otherwise it searches the journal for a moment meant for
// this contact and, while holding that moment, has the transport prepare a port.
void ContactMomentRuntime::sendAdmitted(ContactMomentAuthor author, bool synchronizeConnected) {
    const std::weak_ptr<ContactMomentRuntime> weak = weak_from_this();
    m_tasks.start(
        [weak, author = std::move(author), synchronizeConnected]() -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            const std::string contactId = author.contactProfile.id;
            Body body = [self, author, synchronizeConnected,
                         contactId](std::function<bool()> allowed) -> QCoro::Task<void> {
                // Adds to the operation's check that the transport still owns the author, so a
                // push ends when the identities it was prepared with are replaced.
                const std::function<bool()> original = [self, author, allowed] {
                    return momentCheckHolds(allowed) && self->m_transport->ownsAuthor(self->m_endpoint, author);
                };
                if (!original()) co_return;
                if (synchronizeConnected) {
                    if (auto port = self->m_transport->connectedPort(self->m_endpoint, contactId)) {
                        if (original()) {
                            // This records a second operation for the same contact inside the
                            // first. An erasure cancels both, and the outer one finishes after the
                            // inner one.
                            auto syncing = self->synchronize(std::move(*port));
                            co_await syncing;
                        }
                        co_return;
                    }
                }
                const std::string recipient = momentProfileFingerprint(author.contactProfile.identity);
                const std::string own = momentProfileFingerprint(author.localProfile.identity);
                std::optional<std::string> cursor;
                for (;;) {
                    if (!original()) co_return;
                    auto reading = self->m_store->outgoingPage(cursor);
                    const MomentPage page = co_await reading;
                    if (!original()) co_return;
                    for (const auto& item : page.items) {
                        if (!original()) co_return;
                        if (!self->matches(item, contactId, recipient, own)) continue;
                        bool woken = false;
                        try {
                            // The journal lends the moment for the duration of the callback. The
                            // lease is passed into the port's check, so preparation stops counting
                            // once the moment itself may no longer go out.
                            auto lending = self->m_store->withOutgoing(
                                item, [self, contactId, original](std::function<bool()> lease) -> QCoro::Task<void> {
                                    auto preparing = self->m_transport->preparePort(
                                        self->m_endpoint, contactId,
                                        [original, lease] { return original() && momentCheckHolds(lease); });
                                    (void)co_await preparing;
                                });
                            co_await lending;
                            woken = true;
                        } catch (const MomentOperationCancelled&) {
                            // A cancellation can concern just this moment. If the push as a whole
                            // still holds, the next one is tried: when the first of three is
                            // cancelled, the second can still prepare the port.
                            if (!original()) co_return;
                        }
                        // One prepared port serves the contact, so the search stops here. The
                        // moments themselves are sent by synchronize(), not by this scan.
                        if (woken) co_return;
                    }
                    if (!page.cursor) co_return;
                    cursor = page.cursor;
                }
            };
            try {
                auto running = self->runFor({contactId}, std::move(body));
                co_await running;
            } catch (...) {
            }
        },
        "Moment push");
}

// Sends every outgoing moment in the journal that matches the port's contact and both identities,
// page by page. The port is checked again after each suspension and before each moment.
QCoro::Task<void> ContactMomentRuntime::synchronize(ContactMomentPort port) {
    auto self = shared_from_this();
    const std::string contactId = port.contactProfile.id;
    Body body = [self, port, contactId](std::function<bool()> allowed) -> QCoro::Task<void> {
        // A port that is not owned at the start is reported to the caller as a cancellation, while
        // one lost later just ends the loop quietly.
        if (!self->m_transport->ownsPort(self->m_endpoint, port)) throw MomentOperationCancelled();
        const std::string recipient = momentProfileFingerprint(port.contactProfile.identity);
        const std::string own = momentProfileFingerprint(port.localProfile.identity);
        const std::function<bool()> connected = [self, port, allowed] {
            return momentCheckHolds(allowed) && self->m_transport->ownsPort(self->m_endpoint, port);
        };
        std::optional<std::string> cursor;
        for (;;) {
            if (!connected()) co_return;
            auto reading = self->m_store->outgoingPage(cursor);
            const MomentPage page = co_await reading;
            if (!connected()) co_return;
            for (const auto& item : page.items) {
                if (!connected()) co_return;
                if (!self->matches(item, contactId, recipient, own)) continue;
                try {
                    const ProtocolTime deadline = item.deadline;
                    auto lending = self->m_store->withOutgoing(
                        item,
                        [self, port, item, deadline, connected](std::function<bool()> lease) -> QCoro::Task<void> {
                            DatabaseService& database = self->m_store->database();
                            // Worked out each time it is asked, so time spent waiting in the
                            // transport counts against the moment. Three seconds before the
                            // deadline it gives 3000000; after the deadline it is negative.
                            MomentSendLifetime::Lifetime remaining = [&database, deadline] {
                                return std::chrono::duration_cast<std::chrono::microseconds>(
                                    deadline - database.incomingFileNow());
                            };
                            // A send needs both the connection and the lease on the moment; losing
                            // either one makes this check false.
                            auto sending = port.send(item.packet, std::move(remaining), [connected, lease] {
                                return connected() && momentCheckHolds(lease);
                            });
                            co_await sending;
                        });
                    co_await lending;
                } catch (const MomentOperationCancelled&) {
                    // A cancelled moment is skipped while the connection holds. Other errors are
                    // not caught here; they end the whole pass and reach runFor().
                    if (!connected()) co_return;
                }
            }
            if (!page.cursor) co_return;
            cursor = page.cursor;
        }
    };
    auto running = runFor({contactId}, std::move(body));
    co_await running;
}

QCoro::Task<void> ContactMomentRuntime::receive(ContactMomentReceipt receipt) {
    auto self = shared_from_this();
    const std::string contactId = receipt.port.contactProfile.id;
    Body body = [self, receipt](std::function<bool()> allowed) -> QCoro::Task<void> {
        // For an incoming moment the audience is this account, the reverse of matches(), where the
        // audience is the contact.
        const auto audience = MomentAudience::contact(self->m_account);
        // Ownership of the receipt and the remaining time are passed as callbacks, so the journal
        // can ask for their present state during admission instead of relying on values from the
        // moment of arrival.
        auto admitting = self->m_store->admit(
            audience, receipt.port.contactProfile,
            [self, receipt, allowed] { return momentCheckHolds(allowed) && self->m_transport->ownsReceipt(receipt); },
            receipt.moment, [self, receipt] { return self->m_transport->remaining(receipt); });
        (void)co_await admitting;
    };
    auto running = runFor({contactId}, std::move(body));
    co_await running;
}

// Cancels the operations that touch the erased conversations and waits for them before letting the
// erasure continue, so none of them can write into the history afterwards. If the scope covers
// only contact B, an operation on B is stopped while one on C runs on.
QCoro::Task<void> ContactMomentRuntime::eraseHistory(MessageHistoryScope scope,
                                                     std::function<QCoro::Task<void>()> next) {
    std::vector<SharedResult<void>> waits;
    for (const auto& operation : m_operations) {
        const bool affected =
            std::any_of(operation->contacts.begin(), operation->contacts.end(), [&](const auto& contact) {
                return scope.allPrivate || scope.affectsPrivateConversation(m_account, contact);
            });
        if (!affected) continue;
        operation->cancelled = true;
        // The results are copied out first, because the operations remove themselves from
        // m_operations as they finish, while the loop below is still waiting.
        waits.push_back(operation->finished);
    }
    for (auto& wait : waits) co_await wait;
    co_await next();
}

// --- life ------------------------------------------------------------------------

void ContactMomentRuntime::onInit() {
    // Every callback registered below holds only this weak pointer, so the registrations do not
    // keep the runtime alive.
    const std::weak_ptr<ContactMomentRuntime> weak = weak_from_this();
    auto& database = *services().read<DatabaseService>();
    const auto timers = m_sociable->profile() && m_sociable->profile()->transport()
                            ? m_sociable->profile()->transport()->timers()
                            : nullptr;
    // Checked before anything is created or registered, so this failure leaves nothing to undo.
    if (!timers) throw StateError(transport::kMomentEndpointUnavailable);
    m_timers = timers;
    m_store = MomentDatabaseStore::create(
        m_account, database, m_guards,
        [weak](std::exception_ptr error) {
            if (const auto self = weak.lock()) self->report(error);
        },
        *m_timers, m_bounds);

    m_endpoint = std::make_shared<transport::ContactMomentEndpoint>();
    m_endpoint->sociable = m_sociable->endpoint();
    m_endpoint->ownerId = m_account;
    // Once the runtime is gone, the caller gets a policy that always refuses rather than an empty
    // function.
    m_endpoint->audiencePolicy = [weak]() -> std::function<bool()> {
        const auto self = weak.lock();
        if (!self) return [] { return false; };
        return self->m_sociable->captureMomentAudiencePolicy();
    };
    m_endpoint->receive = [weak](ContactMomentReceipt receipt) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) throw MomentOperationCancelled();
        auto receiving = self->receive(std::move(receipt));
        co_await receiving;
    };
    m_endpoint->synchronize = [weak](ContactMomentPort port) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) throw MomentOperationCancelled();
        auto syncing = self->synchronize(std::move(port));
        co_await syncing;
    };
    m_endpoint->resumeReadyPeer = [weak](std::string contactId) -> QCoro::Task<void> {
        if (const auto self = weak.lock()) self->resumeReadyPeer(contactId);
        co_return;
    };

    // Registered before the transport is attached, so the first operation a peer can trigger is
    // already covered by erasures.
    m_unregisterGuard =
        m_guards.registerGuard([weak](MessageHistoryScope scope, MessageHistoryContinuation next) -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) {
                // The erasure has to go on even if this runtime no longer exists; without this
                // call the chain of guards would stop here.
                co_await next();
                co_return;
            }
            auto erasing = self->eraseHistory(std::move(scope), std::move(next));
            co_await erasing;
        });
    try {
        // Lets the sociable runtime close this one and wait for it. onClose() shares one result,
        // so it does not matter who starts the closing.
        m_detachOwner = m_sociable->attachMomentOwner([weak]() -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            auto closing = self->onClose();
            co_await closing;
        });
        m_detachTransport = m_transport->attach(m_endpoint);
    } catch (...) {
        // Undoes the registrations made so far; m_detachOwner is still empty if attaching the
        // owner was the step that threw. The journal closes in a task, since this function cannot
        // await, and the task holds the store alive until that is done.
        m_closingStarted = true;
        if (auto unregister = std::exchange(m_unregisterGuard, {})) unregister();
        if (auto detach = std::exchange(m_detachOwner, {})) detach();
        m_tasks.start([store = m_store]() -> QCoro::Task<void> { co_await store->close(); }, "Moment journal close");
        throw;
    }
    // Comes last because a ready device starts a push at once, which needs the endpoint attached.
    m_stopDeviceEvents = m_transport->observeDeviceReady([weak](const std::string& deviceId) {
        if (const auto self = weak.lock()) self->resumeReadyPeer(deviceId);
    });
}

QCoro::Task<void> ContactMomentRuntime::onClose() {
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    auto closing = *m_closing;
    co_await closing;
}

// The parameter keeps the runtime alive until closing ends. The order matters: refuse new work,
// cancel and cut off the sources of work, wait for running operations, and only then close the
// journal they use.
QCoro::Task<void> ContactMomentRuntime::closeSteps(std::shared_ptr<ContactMomentRuntime> self) {
    self->m_closingStarted = true;
    std::vector<SharedResult<void>> waits;
    for (const auto& operation : self->m_operations) {
        operation->cancelled = true;
        waits.push_back(operation->finished);
    }
    // Each callback is taken out of its member before it runs, so the destructor cannot run it
    // again.
    if (auto stop = std::exchange(self->m_stopDeviceEvents, {})) stop();
    if (auto detach = std::exchange(self->m_detachTransport, {})) {
        try {
            // Errors while detaching are ignored so that the remaining steps still run.
            co_await detach();
        } catch (...) {
        }
    }
    // A cancelled operation ends at its next check, so this waits for work that may still be
    // inside a journal or transport call.
    for (auto& wait : waits) co_await wait;
    if (self->m_store) {
        auto closing = self->m_store->close();
        co_await closing;
    }
    self->m_pending.reset();
    // The guard stays in place until the journal is closed, so an erasure that arrives during
    // closing still waits for the operations being wound down.
    if (auto unregister = std::exchange(self->m_unregisterGuard, {})) unregister();
    if (auto detach = std::exchange(self->m_detachOwner, {})) detach();
    // Background pushes wrap operations that have ended by now, so little is left to wait for
    // before the base class finishes the closing.
    auto tasks = self->m_tasks.close();
    co_await tasks;
    auto base = self->AppComponent::onClose();
    co_await base;
}

}  // namespace ulvox
