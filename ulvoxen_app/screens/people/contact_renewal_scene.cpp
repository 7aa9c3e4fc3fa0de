/*
 * Tells live feedback from stale by pointer identity: m_token stands for the present life of the
 * scene and each record has an identity of its own, while the zero they point to is never read.
 * Captured closures hold the token weakly and answer false once it is replaced. An accepted
 * cancellation becomes a record, and cancelledContactRenewal() makes a card of it while its check
 * answers true.
 */
#include "ulvoxen_app/screens/people/contact_renewal_scene.h"

#include <QMetaObject>
#include <QPointer>

namespace ulvox {

ContactRenewalScene::ContactRenewalScene(Host host, QObject* parent)
    : QObject(parent), m_host(std::move(host)), m_token(std::make_shared<const int>(0)) {}

ContactRenewalScene::Feedback ContactRenewalScene::captureContactRenewalFeedback(const std::string& personId) {
    // A new capture forgets the person's earlier cancellation.
    if (m_records.erase(personId) != 0) Q_EMIT changed();
    const std::weak_ptr<const int> token = m_token;
    // Taken at capture time, so that current() later judges against the content of that moment;
    // without a host guard the content counts as unchanged.
    const Check visible = m_host.captureVisibleContent ? m_host.captureVisibleContent() : Check([] { return true; });
    const QPointer<ContactRenewalScene> self(this);
    Check current = [self, token, visible]() {
        if (!self) return false;
        const auto held = token.lock();
        return held && held == self->m_token && (!self->m_host.mounted || self->m_host.mounted()) &&
               (!self->m_host.routeCurrent || self->m_host.routeCurrent()) && visible();
    };
    auto onCancelled = [self, current, personId](Check cancelled) {
        if (!self || !cancelled) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, current, personId, cancelled]() {
                // Asked when the queued call runs: if the scene retires between the cancellation
                // and this turn, the token differs and no record is made.
                if (!self || !current()) return;
                self->m_records[personId] = Record{std::make_shared<const int>(0), cancelled};
                Q_EMIT self->changed();
            },
            Qt::QueuedConnection);
    };
    return Feedback{std::move(current), std::move(onCancelled)};
}

// Returns copies of the keys, so a caller can walk them while cancelledContactRenewal() erases
// records.
std::vector<std::string> ContactRenewalScene::cancelledContactRenewalPeople() const {
    std::vector<std::string> people;
    people.reserve(m_records.size());
    for (const auto& [person, record] : m_records) people.push_back(person);
    return people;
}

std::optional<ContactRenewalScene::CancelledCard> ContactRenewalScene::cancelledContactRenewal(
    const std::string& personId) {
    const auto found = m_records.find(personId);
    if (found == m_records.end()) return std::nullopt;
    if (!found->second.cancelled || !found->second.cancelled()) {
        m_records.erase(found);
        return std::nullopt;
    }
    const std::weak_ptr<const int> identity = found->second.identity;
    const QPointer<ContactRenewalScene> self(this);
    auto sameRecord = [self, personId, identity]() {
        if (!self) return false;
        const auto held = self->m_records.find(personId);
        // A newer cancellation for the same person replaces the record and releases its identity;
        // lock() then gives null and the older card stops matching.
        return held != self->m_records.end() && held->second.identity == identity.lock() && held->second.cancelled();
    };
    auto dismiss = [self, personId, identity]() {
        if (!self) return;
        const auto held = self->m_records.find(personId);
        if (held == self->m_records.end() || held->second.identity != identity.lock()) return;
        self->m_records.erase(held);
        Q_EMIT self->changed();
    };
    return CancelledCard{personId, std::move(sameRecord), std::move(dismiss)};
}

void ContactRenewalScene::retireContactRenewalScene() {
    // Replaced even when there are no records, since feedback captured earlier may still be
    // waiting to land.
    m_token = std::make_shared<const int>(0);
    const bool had = !m_records.empty();
    m_records.clear();
    if (had) Q_EMIT changed();
}

void ContactRenewalScene::routeChanged() {
    if (m_host.routeCurrent && !m_host.routeCurrent()) retireContactRenewalScene();
}

}  // namespace ulvox
