// A QObject with signals of zero, one and two arguments for the tests of
// the waits on broadcast streams.
#pragma once

#include <string>

#include <QObject>

namespace ulvox::test {

class Emitter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    int valueChangedReceivers() const { return receivers(SIGNAL(valueChanged(int))); }

Q_SIGNALS:
    void pinged();
    void valueChanged(int value);
    void pair(int number, const std::string& text);
};

}  // namespace ulvox::test
