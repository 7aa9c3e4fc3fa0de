// The Qt application of the fuzz targets whose readers need an event loop:
// made on first use, once per process, with Qt's messages silenced (every
// refusal is logged, and the fuzzer has no use for the lines). Where one
// exists already, it is left as it is.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

namespace ulvox::fuzz {

inline void quietApplication() {
    if (QCoreApplication::instance() != nullptr) return;
    static int argc = 1;
    static char name[] = "ulvox_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

}  // namespace ulvox::fuzz
