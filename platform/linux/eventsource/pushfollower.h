#pragma once

#include <chrono>
#include <map>
#include <vector>

#include <QList>

#include "platform/linux/cupsevents.h"
#include "platform/linux/eventsource/requests.h"
#include "platform/linux/eventsource/watches.h"

// What the bus leaves to be asked, while events are pushed: pages printed
// so far (job-progress is left out of a bus subscription), new jobs that no
// signal told of, and whether the notifier still signals at all. Also the
// held creations that wait for their start.
namespace corvessa::cups {

inline constexpr std::chrono::milliseconds ProgressPeriod = std::chrono::seconds(1); // while a job prints
inline constexpr std::chrono::milliseconds SilentEndLimit = std::chrono::seconds(3); // a job listed, never signalled
inline constexpr std::chrono::milliseconds FollowAfterSilence = std::chrono::seconds(120); // after a new notifier
inline constexpr std::chrono::milliseconds HeldCreatedWait{100}; // a job created held, before it is described
inline constexpr std::chrono::milliseconds ProbePeriod = std::chrono::seconds(5); // jobs newer than any signalled

class PushFollower {
public:
    PushFollower(CupsLink& link, const StopSignal& abort, Watches& watches, NewestJob& newest, Now now = Clock::now);

    // A job's event came: its signals still come.
    void noteEvent(quint32 jobId);

    // lp creates its jobs held while the document comes, and they start a
    // moment later: described once then (or after HeldCreatedWait), and
    // not while cupsd is still taking the document in.
    void hold(const JobEvent& created);
    // The held creations of `jobId` (0: those that waited long enough),
    // oldest first.
    std::vector<JobEvent> release(quint32 jobId);
    bool holding() const
    {
        return !m_held.empty();
    }

    // Following again at the shortest interval.
    void followSoon()
    {
        m_interval = ProgressPeriod;
    }
    bool needsFollowing() const;
    // The jobs to list: those not completed are few and cheap; all of
    // them while the notifier is on probation, to catch jobs that began
    // and ended unsignalled.
    const char* jobsToList() const;
    // One job list read: pages so far of the jobs printing, and what no
    // signal told. True when anything was told.
    bool follow(const QList<ListedJob>& listed);
    // The next interval: the shortest after a change, else twice the last
    // one, up to `longest`.
    std::chrono::milliseconds next(bool changed, std::chrono::milliseconds longest);
    std::chrono::milliseconds interval() const
    {
        return m_interval;
    }

    // Jobs the list told of: their signals may be on the way still.
    void awaitSignals(const QList<ChangeNotification>& told);
    bool awaiting() const
    {
        return !m_awaiting.empty();
    }
    // A job the list told of that no signal followed within SilentEndLimit:
    // the notifier has stopped (a burst filled its pipe, or it met a job
    // name it could not send). True then, once: the jobs are followed
    // closely for FollowAfterSilence from now, and a new subscription is
    // the caller's to make.
    bool notifierStopped();

    // Asks cupsd for jobs newer than any signalled: the answer is empty
    // while all is well. False when it did not answer.
    bool probe();

private:
    CupsLink& m_link;
    const StopSignal& m_abort;
    Watches& m_watches;
    NewestJob& m_newest;
    Now m_now;
    struct Held {
        Clock::time_point since;
        JobEvent event;
    };
    std::vector<Held> m_held; // oldest first
    std::map<quint32, Clock::time_point> m_awaiting; // jobs the list told of first
    Clock::time_point m_followUntil; // jobs followed closely until then
    std::chrono::milliseconds m_interval{ProgressPeriod};
};

} // namespace corvessa::cups
