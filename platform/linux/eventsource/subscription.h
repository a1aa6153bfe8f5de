#pragma once

#include <chrono>
#include <optional>

#include <QByteArray>

#include "platform/linux/eventsource/requests.h"

// The event source's one subscription on cupsd: made, renewed, replaced,
// cancelled, or refused and asked for again later.
namespace corvessa::cups {

enum class SubscriptionKind {
    None, // refused: the job list is watched instead
    Bus, // events signalled by cupsd's D-Bus notifier
    Pull, // events asked for with Get-Notifications (ippget)
};

inline constexpr int LeaseSeconds = 600;
inline constexpr std::chrono::milliseconds RenewPeriod = std::chrono::seconds(LeaseSeconds / 2);
inline constexpr std::chrono::milliseconds RenewRetryPeriod = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds CancelLimit = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds SubscribeAgainPeriod = std::chrono::seconds(60);

// Marks the subscriptions of one event source, so that one found after a
// restart of cupsd is known to be ours before it is cancelled.
QByteArray NewSubscriptionToken();

class Subscription {
public:
    Subscription(CupsLink& link, const StopSignal& abort, QByteArray token, Now now = Clock::now);

    enum class Outcome {
        Made,
        Without, // none wanted: the old one goes
        Refused, // told once on standard error; asked again after SubscribeAgainPeriod
        Unreachable, // nothing changed
    };
    // A subscription of `kind` (None: none at all); the one it replaces is
    // cancelled once it runs, so that nothing falls between them, and one
    // from before a reconnection only when cupsd shows it is ours.
    Outcome replace(SubscriptionKind kind);
    // After a new connection: true when cupsd still holds our subscription
    // (it was away, or only closed an idle connection); it goes on then.
    bool carryOver();
    enum class Renewal {
        None, // no subscription
        Renewed, // next in RenewPeriod
        Retry, // not answered or refused this time: the lease has time left
        Forgotten, // expired, or cupsd forgot it: a new one is needed
    };
    Renewal renew();
    // cupsd ended the subscription (expired, or its events complete).
    void forget()
    {
        m_id = 0;
    }
    // At a clean exit, so that leases do not pile up on cupsd; one made on
    // another connection only when cupsd shows it is ours: a cupsd met
    // since may have given its number to someone else.
    void cancelAtExit();
    // After a refusal, true once it is time to ask again (refused() is
    // false from then).
    bool askAgain();

    SubscriptionKind kind() const
    {
        return m_kind;
    }
    int id() const
    {
        return m_id;
    }
    // The connection it was made or last confirmed on.
    int generation() const
    {
        return m_generation;
    }
    bool refused() const
    {
        return m_refused;
    }

private:
    // nullopt: cupsd could not be reached; false: it refused.
    std::optional<bool> subscribe(SubscriptionKind kind);
    // Whether cupsd holds subscription `id` with our mark.
    bool isOurs(int id, const StopSignal* stop, std::chrono::milliseconds limit = RequestLimit);
    void cancel(int id);

    CupsLink& m_link;
    const StopSignal& m_abort;
    QByteArray m_token;
    Now m_now;
    SubscriptionKind m_kind = SubscriptionKind::None;
    int m_id = 0;
    int m_generation = -1;
    bool m_refused = false;
    bool m_refusalTold = false;
    QByteArray m_refusal;
    Clock::time_point m_refusedAt;
};

} // namespace corvessa::cups
