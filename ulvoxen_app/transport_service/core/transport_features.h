// TransportFeatures: the feature registration of the transport service. A
// feature is an object the composition builds with the narrow ports it
// needs and hands over here with one typed registration: the private wire
// types it owns, each with its admission rule (which ingress kinds may
// carry it, whose consent it needs, how large its payload may be) and the
// receiver of what is admitted, and its life steps (start, suspend, resume,
// close). The dispatch reads this registry, so the transport core names no
// feature and a new feature adds nothing to TransportService.
//
// A wire type has exactly one owner and always an admission rule: add()
// refuses a second owner and a type without a rule. A feature receives
// nothing until its start step has completed: start() runs the step of
// every feature not started yet, so one registered after the registry
// started waits for the next start().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"

namespace ulvox {

class SecureSession;

namespace transport {

class TransportContactsPort;
struct TransportDependencies;

}  // namespace transport

namespace test {
class FeatureStandIn;
}  // namespace test

namespace transport {

inline constexpr const char* kFeatureWireTypeOwned = "Feature wire type already registered: ";
inline constexpr const char* kFeatureWireTypeWithoutAdmission = "Feature wire type has no admission rule: ";
inline constexpr const char* kFeatureWithoutName = "Feature registration has no name";
inline constexpr const char* kFeatureWireTypeWithoutReceiver = "Feature wire type has no receiver: ";
inline constexpr const char* kFeatureRegistryClosed = "Feature registry closed";
inline constexpr const char* kFeatureCloseFailed = "Feature close failed: ";

// A set of ingress kinds.
class FeatureIngresses {
public:
    constexpr FeatureIngresses() = default;
    constexpr FeatureIngresses(std::initializer_list<FeatureIngress> kinds) {
        for (const FeatureIngress kind : kinds) m_bits |= static_cast<std::uint8_t>(kind);
    }
    constexpr bool contains(FeatureIngress kind) const { return (m_bits & static_cast<std::uint8_t>(kind)) != 0; }
    constexpr bool empty() const { return m_bits == 0; }

private:
    std::uint8_t m_bits = 0;
};

// Whose check admits the sender of a map.
enum class FeatureConsent {
    // The dispatch's: a permitted, consented and unblocked contact, else
    // StateError "Unapproved application peer".
    contact,
    // The feature's own, on every delivery (it reads more than the book).
    feature,
};

// What happens to a map the rule refuses (or one that comes before the
// feature started): the same answer the path gave before the feature had a
// rule of its own.
enum class FeatureRefusal {
    // Dropped without an answer.
    silent,
    // MessageAdmissionCancelled: the sender gets no receipt.
    cancel,
};

// A payload bound for a type whose every carrier bounds its frames and
// whose feature reads the payload with bounds of its own: the rule adds none.
inline constexpr std::size_t kCarrierBounded = std::numeric_limits<std::size_t>::max();

struct FeatureAdmission {
    // The paths that carry the type to the feature.
    FeatureIngresses ingress;
    FeatureConsent consent = FeatureConsent::contact;
    // The largest "payload" in bytes (bytes and text by their length, any
    // other value by its encoded length).
    std::size_t maximumPayload = 0;
    FeatureRefusal refusal = FeatureRefusal::silent;
    // The paths on which the type is refused; none named: every path the
    // rule does not admit. On a path in neither set the type is not the
    // feature's: the map goes on as one of a type nobody registered, as it
    // did before the feature had a rule of its own.
    std::optional<FeatureIngresses> refused;
};

// Whether the path that carried a direct session's frame still carries it
// (the session still owns its endpoint and its link stands).
class FeatureRoute {
public:
    virtual bool current() const = 0;

protected:
    ~FeatureRoute() = default;
};

// Where an admitted map came from, for the feature that takes it.
struct FeatureFrame {
    // None when the caller did not name the path: refused.
    std::optional<FeatureIngress> ingress;
    PeerProfile sender;
    ValueMap map;
    PrivateDelivery delivery;
    // A direct session's frame: its endpoint, its session, and its route.
    std::string endpointId;
    SecureSession* session = nullptr;
    std::shared_ptr<const FeatureRoute> route;
};

// The receive side of a wire type.
class FeatureReceiver {
public:
    // Throws what the path answers (MessageAdmissionCancelled for a frame
    // the feature refuses on a path that answers).
    virtual QCoro::Task<void> receive(FeatureFrame frame) = 0;

protected:
    ~FeatureReceiver() = default;
};

struct FeatureWireType {
    std::string type;
    std::optional<FeatureAdmission> admission;
    FeatureReceiver* receiver = nullptr;
};

struct FeatureRegistration {
    // Names the feature in logs and errors.
    std::string name;
    std::vector<FeatureWireType> wireTypes;
};

// A feature as the registry owns it: its registration and its life steps.
// The steps default to doing nothing.
class TransportFeature {
public:
    virtual ~TransportFeature();

    virtual FeatureRegistration registration() = 0;
    virtual QCoro::Task<void> start();
    virtual void suspend();
    virtual void resume();
    virtual QCoro::Task<void> close();
    // The private mesh Noise session with the peer was lost: what the
    // feature keeps waiting for the peer may resume.
    virtual void meshSessionLost(const std::string& peer);
};

class TransportFeatures {
public:
    // The collaborators (the logger) and the contacts' check of
    // FeatureConsent::contact; both must outlive the registry.
    TransportFeatures(const TransportDependencies& dependencies, TransportContactsPort& contacts);
    ~TransportFeatures();
    TransportFeatures(const TransportFeatures&) = delete;
    TransportFeatures& operator=(const TransportFeatures&) = delete;

    // ArgumentError for a registration without a name, a wire type without
    // an admission rule or a receiver, or a type another feature owns;
    // StateError "Feature registry closed" after close(). Nothing of a
    // refused registration is kept.
    void add(std::unique_ptr<TransportFeature> feature);

    // Starts every feature not started yet, in the order they came; a
    // failing start step is raised and leaves that feature and the ones
    // after it unstarted.
    QCoro::Task<void> start();
    // Suspends every started feature not suspended yet; resume() resumes
    // those suspended, once each (a resume without a suspend does nothing).
    void suspend();
    void resume();
    // Runs every feature's close step once, in reverse order of
    // registration; a failing one does not stop the others, and the first
    // failure is raised at the end (StateError "Feature close failed: ..."
    // naming the feature). A second call does nothing.
    QCoro::Task<void> close();
    // Tells every feature not closed yet, in the order they came.
    void meshSessionLost(const std::string& peer);

    bool owns(std::string_view type) const;
    // Whether a map of the type over the ingress is its owner's to take or
    // refuse: false for a type nobody owns, and for a path its rule neither
    // admits nor refuses.
    bool claims(std::string_view type, std::optional<FeatureIngress> ingress) const;
    // Hands the map to the owner of its type when the owner's rule admits
    // it over the ingress, and answers the refusal of that rule otherwise;
    // false, touching nothing, for a map the registry does not claim.
    QCoro::Task<bool> deliver(FeatureFrame frame);

    // The registered feature of that class, or none.
    template <typename Feature>
    Feature* find() const {
        for (const auto& entry : m_features) {
            if (auto* feature = dynamic_cast<Feature*>(entry->feature.get())) return feature;
        }
        return nullptr;
    }

private:
    // A test's stand-in takes the place of an owner's receiver.
    friend class test::FeatureStandIn;

    struct Entry {
        std::string name;
        std::unique_ptr<TransportFeature> feature;
        bool started = false;
        bool suspended = false;
        bool closed = false;
    };
    struct Owner {
        Entry* entry = nullptr;
        FeatureAdmission admission;
        // None once a test's stand-in for it went: the rule's refusal
        // answers.
        FeatureReceiver* receiver = nullptr;
    };

    bool admitted(const Owner& owner, const FeatureFrame& frame) const;
    void debug(const std::string& text) const;

    const TransportDependencies& m_dependencies;
    TransportContactsPort& m_contacts;
    std::vector<std::unique_ptr<Entry>> m_features;
    std::map<std::string, Owner, std::less<>> m_owners;
    bool m_closed = false;
};

}  // namespace transport
}  // namespace ulvox
