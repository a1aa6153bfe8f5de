#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include "server/httpserver.h"

// The console's side of money: prices and the currency, departments, the
// people import, statements, the paper figures and the drill-down pages.
// Its data answers under /console/api/money/.
namespace corvessa::server {
class StorePool;
}

namespace corvessa::server::accounting {

// Largest people file the import takes, as JSON around it.
inline constexpr qsizetype MaxImportBody = 16 * 1024 * 1024;
inline constexpr char ImportPath[] = "/console/api/money/import";

class MoneyConsole {
public:
    MoneyConsole(StorePool& stores, const QTimeZone& zone, std::function<QDateTime()> now);

    // The pages it adds to the console (their files are "<name>.html").
    static QList<QByteArray> pages();
    // `what` is the path after /console/api/money/; changes have passed
    // the console's checks (session, origin, token, JSON) already.
    HttpResponse api(const QByteArray& what, const HttpRequest& request);

private:
    HttpResponse prices(const HttpRequest& request);
    HttpResponse currency(const HttpRequest& request);
    HttpResponse paper(const HttpRequest& request);
    HttpResponse departments(const HttpRequest& request, const QByteArray& rest);
    HttpResponse personDepartment(const HttpRequest& request, const QByteArray& rest);
    HttpResponse import(const HttpRequest& request);
    HttpResponse statement(const HttpRequest& request, bool pdf);
    HttpResponse drill(const HttpRequest& request);
    HttpResponse viewCost(const HttpRequest& request);
    HttpResponse costedExport(const HttpRequest& request);

    StorePool& m_stores;
    QTimeZone m_zone;
    std::function<QDateTime()> m_now;
};

} // namespace corvessa::server::accounting
