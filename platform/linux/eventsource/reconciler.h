#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include <QByteArray>
#include <QList>

#include "platform/linux/eventsource/requests.h"
#include "platform/linux/eventsource/watches.h"

// What happens after a gap: cupsd's job list read against what the watches
// know. See reconciler.cpp.
namespace corvessa::cups {

inline constexpr std::chrono::milliseconds ListPrintersPeriod = std::chrono::seconds(10); // without a subscription

class Reconciler {
public:
    // `printersChanged` is called when printers came or went.
    Reconciler(Watches& watches, CupsLists lists, NewestJob& newest, std::function<void()> printersChanged,
        Now now = Clock::now);

    // The newest job of the first list: later ones are news for every
    // printer, whenever its watcher comes. Unset until that list came.
    std::optional<quint32> stockPoint() const
    {
        return m_stockPoint;
    }
    // Reads the first list unless it came already; false when cupsd did
    // not answer.
    bool fixStockPoint();
    // One listing of the jobs (and of the printers, `withPrinters`): the
    // watches new since the last take their stock, the others catch up.
    // Returns what the list told the watches that were running already;
    // nullopt when cupsd did not answer.
    std::optional<QList<ChangeNotification>> run(bool withPrinters);
    // Without a subscription to tell, printers are listed every
    // ListPrintersPeriod.
    bool printersDue() const;

private:
    void setStockPoint(const QList<ListedJob>& jobs);
    void notePrinters(const std::set<QByteArray>& names);

    Watches& m_watches;
    CupsLists m_lists;
    NewestJob& m_newest;
    std::function<void()> m_printersChanged;
    Now m_now;
    std::optional<quint32> m_stockPoint;
    std::optional<std::set<QByteArray>> m_printers;
    std::optional<Clock::time_point> m_printersListed;
};

} // namespace corvessa::cups
