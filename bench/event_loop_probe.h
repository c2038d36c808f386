#pragma once
// The longest pause of the event loop: a timer that should fire every
// millisecond, and the longest time between two of its firings.

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

class EventLoopProbe {
public:
    EventLoopProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, since_.nsecsElapsed());
            since_.restart();
        });
    }
    void Start()
    {
        longest_ = 0;
        since_.start();
        timer_.start();
    }
    // The longest pause since Start, in milliseconds.
    double Stop()
    {
        timer_.stop();
        return static_cast<double>(longest_) / 1e6;
    }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
};
