#include "platform/linux/eventsource/reconciler.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

// What happens after a gap.
//
// Events can be missed: the bus restarts, cupsd restarts or drops the
// events it kept for a pulled subscription, the agent connects late. The
// safety net is cupsd's own job list (Get-Jobs of the whole scheduler, all
// jobs), read
// - once before the first subscription: its newest job is where watching
//   begins for every printer of the agent (the stock point);
// - after every new connection or subscription, and after a gap;
// - when printers come to be watched (one listing for all those attached
//   together), every catch-up period, and, while cupsd refuses a
//   subscription, in place of events.
//
// Each listing is held against each watch:
// - a watch new since the last takes its stock: its jobs so far are
//   history, except those after the stock point (or after where an earlier
//   run stopped, or made since the watch began while cupsd was away);
// - the others catch up (JobEventTranslator::reconcile): the jobs in
//   progress that the list shows ended are ended, and the jobs no event
//   told of are adopted, those still queued and those that began and ended
//   within the gap. An end already told is not told again.
// Listing the printers too closes the watches of printers gone, and tells
// the spooler when printers came or went.

namespace corvessa::cups {

Reconciler::Reconciler(
    Watches& watches, CupsLists lists, NewestJob& newest, std::function<void()> printersChanged, Now now)
    : m_watches(watches)
    , m_lists(std::move(lists))
    , m_newest(newest)
    , m_printersChanged(std::move(printersChanged))
    , m_now(std::move(now))
{
}

bool Reconciler::fixStockPoint()
{
    if (m_stockPoint)
        return true;
    // Taken before the first subscription: a job that comes after the list
    // is news, whether its events or the next list tell.
    const std::optional<QList<ListedJob>> jobs = m_lists.jobs("all");
    if (!jobs)
        return false;
    setStockPoint(*jobs);
    return true;
}

std::optional<QList<ChangeNotification>> Reconciler::run(bool withPrinters)
{
    if (withPrinters) {
        const std::optional<std::set<QByteArray>> printers = m_lists.printers();
        if (!printers)
            return std::nullopt;
        notePrinters(*printers);
    }
    const std::optional<QList<ListedJob>> jobs = m_lists.jobs("all");
    if (!jobs)
        return std::nullopt;
    if (!m_stockPoint)
        setStockPoint(*jobs);
    if (!jobs->isEmpty())
        m_newest.note(jobs->last().jobId);
    std::map<QByteArray, QList<ListedJob>> byPrinter;
    for (const ListedJob& job : *jobs)
        byPrinter[job.printerName].append(job);

    QList<ChangeNotification> told;
    for (auto& [name, watch] : m_watches) {
        const QList<ListedJob>& own = byPrinter[name];
        if (!watch.stockTaken) {
            // The list is where watching starts; when cupsd was away then,
            // jobs made since the watch began are news.
            if (watch.awayAtStart)
                watch.start.madeSince = std::min(watch.start.madeSince.value_or(watch.attachedAt), watch.attachedAt);
            m_watches.push(watch, watch.translator->takeStock(own, watch.resume, watch.start));
            watch.resume.reset();
            watch.stockTaken = true;
            for (const auto& channel : watch.channels)
                channel->markReady();
        } else {
            QList<ChangeNotification> caught = watch.translator->reconcile(own);
            if (!caught.isEmpty())
                qCDebug(lcCupsEvents) << "the job list told" << caught.size() << "changes of" << name;
            told.append(caught);
            m_watches.push(watch, std::move(caught));
        }
    }
    return told;
}

// Jobs up to the newest listed are history for every printer; later ones
// are news, whenever their printer's watcher comes.
void Reconciler::setStockPoint(const QList<ListedJob>& jobs)
{
    m_stockPoint = jobs.isEmpty() ? 0 : jobs.last().jobId;
    m_newest.note(*m_stockPoint);
    for (auto& [name, watch] : m_watches) {
        if (!watch.stockTaken && !watch.start.after) {
            watch.start.after = m_stockPoint;
            watch.translator->setStart(watch.start.after);
        }
    }
}

// Printers gone end their watchers; any change is told to the spooler.
void Reconciler::notePrinters(const std::set<QByteArray>& names)
{
    m_printersListed = m_now();
    std::vector<QByteArray> gone;
    for (const auto& [name, watch] : m_watches) {
        if (!names.count(name))
            gone.push_back(name);
    }
    for (const QByteArray& name : gone)
        m_watches.close(name);
    // The first list may already differ from the one the spooler's user
    // started from: told as a change too.
    const bool changed = !m_printers || *m_printers != names;
    m_printers = names;
    if (changed)
        m_printersChanged();
}

bool Reconciler::printersDue() const
{
    return !m_printersListed || m_now() - *m_printersListed >= ListPrintersPeriod;
}

} // namespace corvessa::cups
