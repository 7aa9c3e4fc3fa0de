/*
 * Routes an incoming map to the one feature that owns its "type", and runs the features' life
 * steps. Each added feature becomes an Entry in registration order, and each of its wire types an
 * Owner record that points back at that Entry. deliver() tests claim, consent, started state and
 * admission rule, in that order, before the owner's receiver sees the map. The life steps share
 * the started, suspended and closed flags of the same entries, so a map is refused until start()
 * has finished a feature and again once close() has reached it.
 */
#include "ulvoxen_app/transport_service/core/transport_features.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"

namespace ulvox::transport {

namespace {

// Bytes and text count by stored length, so the text "hello" is 5. Other values are wrapped in a
// one-entry map because the codec encodes maps, so their size includes the wrapper's key.
std::size_t payloadSize(const Value& payload) {
    if (const Bytes* bytes = payload.bytes()) return bytes->size();
    if (const std::string* text = payload.text()) return text->size();
    if (payload.isNull()) return 0;
    return BinaryCodec::encodeMap(ValueMap{{Value("payload"), payload}}).size();
}

}  // namespace

TransportFeature::~TransportFeature() = default;

QCoro::Task<void> TransportFeature::start() { co_return; }

void TransportFeature::suspend() {}

void TransportFeature::resume() {}

QCoro::Task<void> TransportFeature::close() { co_return; }

void TransportFeature::meshSessionLost(const std::string&) {}

TransportFeatures::TransportFeatures(const TransportDependencies& dependencies, TransportContactsPort& contacts)
    : m_dependencies(dependencies), m_contacts(contacts) {}

TransportFeatures::~TransportFeatures() = default;

void TransportFeatures::debug(const std::string& text) const {
    if (const auto& logging = m_dependencies.logging) logging->logger().debug(text);
}

// Takes ownership at once, so a refused feature is destroyed on the throw. Receivers are kept as
// plain pointers and must stay valid for as long as maps can be delivered.
void TransportFeatures::add(std::unique_ptr<TransportFeature> feature) {
    if (m_closed) throw StateError(kFeatureRegistryClosed);
    if (!feature) throw ArgumentError(kFeatureWithoutName);
    FeatureRegistration registration = feature->registration();
    if (registration.name.empty()) throw ArgumentError(kFeatureWithoutName);
    // Every type is checked before any is taken, so a refused registration
    // leaves the registry as it was.
    std::map<std::string, Owner, std::less<>> owners;
    for (const FeatureWireType& wire : registration.wireTypes) {
        // An empty ingress set counts as no rule, since such a type could not be admitted over any
        // path.
        if (!wire.admission || wire.admission->ingress.empty()) {
            throw ArgumentError(kFeatureWireTypeWithoutAdmission + wire.type + " (" + registration.name + ")");
        }
        if (wire.receiver == nullptr) {
            throw ArgumentError(kFeatureWireTypeWithoutReceiver + wire.type + " (" + registration.name + ")");
        }
        const auto owned = m_owners.find(wire.type);
        // The second test catches a type listed twice within one registration; the error then
        // names the same feature as both owners.
        if (owned != m_owners.end() || owners.contains(wire.type)) {
            const std::string owner = owned != m_owners.end() ? owned->second.entry->name : registration.name;
            throw ArgumentError(kFeatureWireTypeOwned + wire.type + " (" + owner + ", then " + registration.name +
                                ")");
        }
        owners.emplace(wire.type, Owner{nullptr, *wire.admission, wire.receiver});
    }
    auto entry = std::make_unique<Entry>();
    entry->name = std::move(registration.name);
    entry->feature = std::move(feature);
    // The address survives the push_back below and later growth of the vector, because only the
    // owning pointers move.
    Entry* added = entry.get();
    for (auto& [type, owner] : owners) {
        owner.entry = added;
        m_owners.emplace(type, owner);
    }
    m_features.push_back(std::move(entry));
}

QCoro::Task<void> TransportFeatures::start() {
    if (m_closed) throw StateError(kFeatureRegistryClosed);
    // A feature added while an earlier one starts is started here too.
    for (std::size_t index = 0; index < m_features.size(); ++index) {
        // Taken by index and held as an Entry pointer because add() may grow the vector while the
        // start step is awaited.
        Entry* entry = m_features[index].get();
        if (entry->started || entry->closed) continue;
        auto starting = entry->feature->start();
        co_await starting;
        // close() can run while the step is awaited; the feature then stays unstarted. A step that
        // throws skips this line, so a later start() tries it again.
        entry->started = !entry->closed;
    }
}

void TransportFeatures::suspend() {
    for (const auto& entry : m_features) {
        if (!entry->started || entry->suspended) continue;
        entry->suspended = true;
        entry->feature->suspend();
    }
}

void TransportFeatures::resume() {
    for (const auto& entry : m_features) {
        if (!entry->started || !entry->suspended) continue;
        entry->suspended = false;
        entry->feature->resume();
    }
}

void TransportFeatures::meshSessionLost(const std::string& peer) {
    for (const auto& entry : m_features) {
        // Features that have not started are told too, so an override must cope with that.
        if (!entry->closed) entry->feature->meshSessionLost(peer);
    }
}

QCoro::Task<void> TransportFeatures::close() {
    if (m_closed) co_return;
    // Set before the first await: add() is refused from here on, which keeps the reverse iterators
    // valid.
    m_closed = true;
    std::exception_ptr first;
    std::string failed;
    for (auto entry = m_features.rbegin(); entry != m_features.rend(); ++entry) {
        Entry& closing = **entry;
        // Cleared before the close step is awaited, so maps arriving meanwhile are refused.
        closing.started = false;
        closing.suspended = false;
        closing.closed = true;
        try {
            auto closed = closing.feature->close();
            co_await closed;
        } catch (...) {
            const std::string reason = describeException(std::current_exception());
            if (const auto& logging = m_dependencies.logging) {
                logging->logger().warning(closing.name + " close failed: " + reason);
            }
            if (!first) {
                first = std::current_exception();
                failed = closing.name + ": " + reason;
            }
        }
    }
    // With A, B and C registered and both B and A failing, B's failure is raised, as it closes
    // first; A's is only logged.
    if (first) throw StateError(kFeatureCloseFailed + failed);
}

bool TransportFeatures::owns(std::string_view type) const { return m_owners.contains(type); }

bool TransportFeatures::claims(std::string_view type, std::optional<FeatureIngress> ingress) const {
    const auto found = m_owners.find(type);
    if (found == m_owners.end()) return false;
    const FeatureAdmission& rule = found->second.admission;
    // A path nobody named is refused, never passed on.
    if (!ingress || !rule.refused || rule.ingress.contains(*ingress)) return true;
    return rule.refused->contains(*ingress);
}

bool TransportFeatures::admitted(const Owner& owner, const FeatureFrame& frame) const {
    const FeatureAdmission& rule = owner.admission;
    if (!frame.ingress || !rule.ingress.contains(*frame.ingress)) return false;
    const Value* payload = frame.map.find("payload");
    // The bound is inclusive, and a map without a payload passes. A maximum of 0 therefore still
    // admits a missing, null or empty payload.
    return payload == nullptr || payloadSize(*payload) <= rule.maximumPayload;
}

QCoro::Task<bool> TransportFeatures::deliver(FeatureFrame frame) {
    const Value* typeValue = frame.map.find("type");
    const std::string type = typeValue == nullptr || typeValue->text() == nullptr ? std::string() : *typeValue->text();
    if (!claims(type, frame.ingress)) co_return false;
    // claims() has just found the type, so this lookup cannot miss.
    const Owner owner = m_owners.find(type)->second;
    // Consent is tested before the started state and the rule, so an unapproved peer gets this
    // error whatever refusal the rule names.
    if (owner.admission.consent == FeatureConsent::contact) {
        const ContactBook& book = m_contacts.contactBook();
        const std::string& peer = frame.sender.id;
        if (!book.contactPermitted(peer) || book.blocked(peer) || !book.hasConversationConsent(peer)) {
            throw StateError(kUnapprovedApplicationPeer);
        }
    }
    const bool started = owner.entry->started;
    if (!started) debug(owner.entry->name + " dropped: not started");
    if (!started || owner.receiver == nullptr || !admitted(owner, frame)) {
        if (owner.admission.refusal == FeatureRefusal::cancel) throw MessageAdmissionCancelled();
        // A silent refusal also answers true: the map has been dealt with and must not be taken
        // for an unclaimed one.
        co_return true;
    }
    auto receiving = owner.receiver->receive(std::move(frame));
    co_await receiving;
    co_return true;
}

}  // namespace ulvox::transport
