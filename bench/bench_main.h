// The benchmarks' main: runs them inside a QCoreApplication, then calls
// `release` while the application still exists.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QTimer>

namespace ulvox::bench {

// `heartbeat`, when positive, is the period of a timer that keeps the loop
// waking for spinUntil.
inline int runBenchmarks(int argc, char** argv, const std::function<void()>& release = {},
                         std::chrono::milliseconds heartbeat = std::chrono::milliseconds(0)) {
    QCoreApplication application(argc, argv);
    QTimer beat;
    if (heartbeat.count() > 0) beat.start(heartbeat);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (release) release();
    benchmark::Shutdown();
    return 0;
}

}  // namespace ulvox::bench
