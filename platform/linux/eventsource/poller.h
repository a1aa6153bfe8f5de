#pragma once

#include <chrono>
#include <optional>

#include <QList>

#include "platform/linux/cupsevents.h"
#include "platform/linux/eventsource/requests.h"

// A pulled subscription's events, asked of cupsd with Get-Notifications,
// and how often to ask.
namespace corvessa::cups {

inline constexpr std::chrono::milliseconds BusyAfterEvents = std::chrono::seconds(3); // events come in bursts

class Poller {
public:
    // Asks every `busyPoll` while a job prints or events came lately,
    // every `idlePoll` otherwise.
    Poller(CupsLink& link, const StopSignal& abort, std::chrono::milliseconds busyPoll,
        std::chrono::milliseconds idlePoll, Now now = Clock::now);

    // A new subscription: its events from the first, asked for soon (jobs
    // may be coming).
    void restart();
    // Events came: asked for often for a while.
    void noteEvents();

    struct Pulled {
        QList<JobEvent> events; // new ones, in order
        bool gap = false; // cupsd dropped events it kept: the job list tells
        bool lost = false; // not answered, or on a new connection: cupsd may be another one
        bool ended = false; // expired, or its events complete: a new subscription is needed
    };
    Pulled pull(int subscriptionId);
    // The wait before the next question: with `listing`, the job list asked
    // instead of events, which costs more.
    std::chrono::milliseconds interval(bool printing, bool listing) const;

private:
    CupsLink& m_link;
    const StopSignal& m_abort;
    std::chrono::milliseconds m_busyPoll;
    std::chrono::milliseconds m_idlePoll;
    Now m_now;
    qint64 m_nextSequence = 1;
    std::optional<Clock::time_point> m_lastEvent;
};

} // namespace corvessa::cups
