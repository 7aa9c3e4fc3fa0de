// Names of the feature registries for headers that only pass them on or
// hold a registration behind a pointer; transport_feature_registry.h
// defines them.
#pragma once

namespace ulvox::transport {

template <typename Handler>
class TransportFeatureRegistry;
struct FeaturePayloadReceiver;
using FeaturePayloadReceivers = TransportFeatureRegistry<FeaturePayloadReceiver>;

}  // namespace ulvox::transport
