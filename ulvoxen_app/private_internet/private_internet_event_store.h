// PrivateInternetEventStore: what this device published to a contact's
// relays and what it received from them, as feature records. A text or
// receipt sent again over the same route goes out as the very same event;
// a receipt a relay already took is not published again; a received event
// is staged together with the message it carries and finished afterwards;
// everything is forgotten once its expiry second has come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvoxen_app/private_internet/private_internet_route.h"

namespace ulvox {
class FeatureStore;
class SqlDatabase;
class SqlTransaction;
}  // namespace ulvox

namespace ulvox::private_internet {

inline constexpr const char* kEventsNamespacePrefix = "private_internet_events_v1:";
inline constexpr const char* kWrongPublicationAddress = "Wrong original publication address";

class PrivateInternetEventStore final : public transport::PrivateInternetEventStore {
public:
    PrivateInternetEventStore(FeatureStore& store, ProtocolClockFunction clock, std::string account,
                              std::size_t maximumContent);

    QCoro::Task<transport::PrivateInternetOutgoing> outgoing(transport::PrivateInternetCheck current,
                                                             std::int64_t expires, Prepare build, std::string key,
                                                             transport::PrivateInternetRouteRef route) override;
    QCoro::Task<void> recordDeposit(transport::PrivateInternetRouteRef route, std::string key, NostrEvent event,
                                    transport::PrivateInternetCheck current) override;
    QCoro::Task<bool> publishedMessage(transport::PrivateInternetRouteRef route, std::string uniqueId) override;
    QCoro::Task<std::optional<std::int64_t>> receivedExpiration(transport::PrivateInternetRouteRef route,
                                                                std::string uniqueId) override;
    QCoro::Task<void> stage(transport::PrivateInternetRouteRef route, transport::PrivateInternetParcel parcel,
                            std::string uniqueId, transport::PrivateInternetCheck current) override;
    void stageIn(SqlTransaction& transaction, const transport::PrivateInternetRoute& route,
                 const transport::PrivateInternetParcel& parcel, const std::string& uniqueId,
                 std::int64_t updatedMilliseconds) const override;
    QCoro::Task<bool> staged(transport::PrivateInternetParcel parcel) override;
    QCoro::Task<bool> admitted(transport::PrivateInternetParcel parcel) override;
    QCoro::Task<void> finish(transport::PrivateInternetParcel parcel, transport::PrivateInternetCheck current) override;
    QCoro::Task<void> discardExpired();
    QCoro::Task<void> close() override;

    // The staging rows written inside a caller's transaction: each inserted
    // only when no row of that id exists, so a repeat leaves the first.
    static void stageInJob(SqlDatabase& database, const std::string& nameSpace, const std::string& contact,
                           const std::string& local, const std::string& remote, const std::string& eventId,
                           const std::string& uniqueId, std::int64_t expires, std::int64_t updated);

    const std::string& nameSpace() const { return m_nameSpace; }

private:
    QCoro::Task<std::optional<Value>> readRecord(std::string id);
    bool matches(const Value& data, const transport::PrivateInternetRoute& route) const;
    bool unexpired(const Value& data) const;
    bool addressed(const NostrEvent& event, const transport::PrivateInternetRoute& route, std::int64_t expires) const;
    std::int64_t nowSeconds() const;

    FeatureStore& m_store;
    ProtocolClockFunction m_clock;
    std::string m_nameSpace;
    std::size_t m_maximumContent;
    OperationChain m_publications;
};

}  // namespace ulvox::private_internet
