/*
 * Keeps one Watch per printer, made by attach with a translator whose job look-ups go through that
 * printer's facts cache. Events and list results are translated per watch and pushed to every
 * channel of its watchers; each push first drops cached facts of jobs no longer open. When a
 * printer's last watcher detaches, the newest job its translator saw is kept, and a later watch of
 * it starts after that job.
 */
#include "platform/linux/eventsource/watches.h"

#include <algorithm>
#include <set>
#include <utility>

namespace corvessa::cups {

Watches::Watches(Fetch fetch, QByteArray localMachineName, DocumentPages* documents, Now now)
    : m_fetch(std::move(fetch))
    , m_localName(std::move(localMachineName))
    , m_documents(documents)
    , m_now(std::move(now))
{
}

Watch& Watches::watchOf(const QByteArray& printerName)
{
    Watch& watch = m_watches[printerName];
    if (!watch.translator) {
        // The name is captured by value: each look-up finds the watch by name and gets nullopt
        // once it is erased.
        watch.translator = std::make_unique<JobEventTranslator>(
            [this, printerName](quint32 jobId, bool refresh) { return facts(printerName, jobId, refresh); },
            m_localName);
        watch.translator->setDocumentPages(m_documents, printerName);
    }
    return watch;
}

bool Watches::attach(const QByteArray& printerName, std::optional<ResumePoint> resume, std::optional<qint64> madeSince,
    qint64 attachedAt, std::optional<quint32> stockPoint, bool away, const std::shared_ptr<EventChannel>& channel)
{
    const bool fresh = !m_watches.count(printerName);
    Watch& watch = watchOf(printerName);
    // Resume point, attach time and madeSince come from the first watcher before the stock only;
    // later ones join what it set.
    if (watch.channels.empty() && !watch.stockTaken) {
        watch.resume = std::move(resume);
        watch.attachedAt = attachedAt;
        watch.start.madeSince = madeSince;
    }
    watch.channels.push_back(channel);
    if (fresh) {
        // Every printer of the agent starts where its subscription did,
        // however late its watcher comes; one watched before starts where
        // its last watcher stopped.
        watch.start.after = stockPoint;
        const auto dropped = m_droppedAt.find(printerName);
        if (dropped != m_droppedAt.end())
            watch.start.after = std::max(watch.start.after.value_or(0), dropped->second);
        watch.translator->setStart(watch.start.after);
    }
    if (watch.stockTaken) {
        channel->markReady();
        return false;
    }
    // No stock is waited for while cupsd is away: awayAtStart makes the reconciler count jobs made
    // since attachedAt as news.
    if (away) {
        watch.awayAtStart = true;
        channel->markReady();
        return false;
    }
    return true;
}

void Watches::detach(const std::shared_ptr<EventChannel>& channel)
{
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
        auto& channels = it->second.channels;
        std::erase(channels, channel);
        if (channels.empty()) {
            m_droppedAt[it->first] = it->second.translator->highestJob();
            // The loop returns right after erasing, so the erased iterator is never advanced.
            m_watches.erase(it);
            return;
        }
    }
}

void Watches::markAway()
{
    for (auto& [name, watch] : m_watches) {
        if (watch.stockTaken)
            continue;
        watch.awayAtStart = true;
        for (const auto& channel : watch.channels)
            channel->markReady();
    }
}

void Watches::close(const QByteArray& printerName)
{
    const auto found = m_watches.find(printerName);
    if (found == m_watches.end())
        return;
    for (const auto& channel : found->second.channels)
        channel->close();
    m_watches.erase(found);
}

void Watches::closeAll()
{
    for (auto& [name, watch] : m_watches) {
        for (const auto& channel : watch.channels)
            channel->close();
    }
    m_watches.clear();
}

Watch* Watches::find(const QByteArray& printerName)
{
    const auto found = m_watches.find(printerName);
    return found == m_watches.end() ? nullptr : &found->second;
}

void Watches::deliver(Watch& watch, const JobEvent& event)
{
    push(watch, watch.translator->translate(event));
}

void Watches::push(Watch& watch, QList<ChangeNotification> notifications)
{
    pruneFacts(watch);
    if (notifications.isEmpty())
        return;
    // One channel takes the list by move; several each get a copy.
    if (watch.channels.size() == 1) {
        watch.channels.front()->push(std::move(notifications));
        return;
    }
    for (const auto& channel : watch.channels)
        channel->push(notifications);
}

bool Watches::printing() const
{
    return std::any_of(
        m_watches.begin(), m_watches.end(), [](const auto& entry) { return entry.second.translator->printing(); });
}

bool Watches::anyOpen() const
{
    return std::any_of(m_watches.begin(), m_watches.end(),
        [](const auto& entry) { return !entry.second.translator->openJobs().empty(); });
}

std::optional<JobFacts> Watches::facts(const QByteArray& printerName, quint32 jobId, bool refresh)
{
    auto watch = m_watches.find(printerName);
    if (watch == m_watches.end())
        return std::nullopt;
    auto& cache = watch->second.facts;
    const auto cached = cache.find(jobId);
    const Clock::time_point now = m_now();
    // A cached entry answers unless a refresh is asked and it is FreshFacts old: with refresh, one
    // 30 ms old is reused, one 60 ms old is fetched again. A failed fetch falls back to the older
    // entry.
    if (cached != cache.end() && (!refresh || now - cached->second.when < FreshFacts))
        return cached->second.facts;
    std::optional<JobFacts> fetched = m_fetch(jobId);
    if (fetched) {
        cache[jobId] = {*fetched, now};
        return fetched;
    }
    if (cached != cache.end())
        return cached->second.facts;
    return std::nullopt;
}

void Watches::pruneFacts(Watch& watch)
{
    const std::set<quint32> open = watch.translator->openJobs();
    // Only open jobs keep facts, so the cache does not grow with finished jobs.
    std::erase_if(watch.facts, [&open](const auto& entry) { return !open.count(entry.first); });
}

} // namespace corvessa::cups
