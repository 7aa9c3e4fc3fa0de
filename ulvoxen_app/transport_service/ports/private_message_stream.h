// A broadcast of stored private messages: the message service publishes,
// screens and controllers connect to published().
#pragma once

#include <QObject>

#include "ulvoxen_app/model/message.h"

namespace ulvox {

class PrivateMessageStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void publish(const Message& message) { Q_EMIT published(message); }

Q_SIGNALS:
    void published(const ulvox::Message& message);
};

}  // namespace ulvox
