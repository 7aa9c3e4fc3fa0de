// What the SOS delivery card reads: the SOS sender's feedback and batches,
// the stored SOS messages of its contact jobs, the private groups, the
// relays that took over an own public post, and where the end goes. The
// composition binds it over the service graph; tests fake it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"
#include "ulvoxen_app/safety/sos/sos_dispatch_feedback.h"

namespace ulvox {

class PrivateGroup;

class SosDeliveryListener {
public:
    virtual ~SosDeliveryListener() = default;
    // The message repository changed: the messages are read again.
    virtual void messagesChanged() = 0;
    // An acknowledgement changed a sent message's status.
    virtual void statusUpdated(const Message& message) = 0;
    // The sender's cells, the groups or the relay counts changed.
    virtual void stateChanged() = 0;
};

class SosDeliveryWatch {
public:
    virtual ~SosDeliveryWatch() = default;
};

class SosDeliverySource {
public:
    virtual ~SosDeliverySource() = default;

    virtual std::optional<SosDispatchFeedback> feedback() const = 0;
    // The card's close: the feedback goes from every place that shows it.
    virtual void clearFeedback() = 0;
    virtual std::optional<SosBatch> batch(const std::string& batchId) const = 0;
    virtual QCoro::Task<std::vector<Message>> messagesByIds(std::vector<std::string> uniqueIds) = 0;
    virtual std::vector<std::shared_ptr<const PrivateGroup>> groups() const = 0;
    virtual std::string localDeviceId() const = 0;
    // How many relays accepted the own public post; none when unknown.
    virtual std::optional<std::int64_t> relayCount(const std::string& publicId) const = 0;
    virtual std::unique_ptr<SosDeliveryWatch> watch(SosDeliveryListener& listener) = 0;
    // Opens the end of the SOS ("I no longer need help").
    virtual void endSos(const std::string& batchId) = 0;
};

}  // namespace ulvox
