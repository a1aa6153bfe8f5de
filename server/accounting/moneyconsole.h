#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include "server/audit/auditlog.h"
#include "server/httpserver.h"

// The console's side of money: prices and the currency, departments, the
// people import, statements, the paper figures and the drill-down pages.
// Its data answers under /console/api/money/.
namespace corvessa::server {
class StorePool;
}

namespace corvessa::server::accounting {

struct Price;

// Largest people file the import takes, as JSON around it.
inline constexpr qsizetype MaxImportBody = 16 * 1024 * 1024;
inline constexpr char ImportPath[] = "/console/api/money/import";

class MoneyConsole {
public:
    MoneyConsole(StorePool& stores, const QTimeZone& zone, std::function<QDateTime()> now);

    // The pages it adds to the console (their files are "<name>.html").
    static QList<QByteArray> pages();
    // `what` is the path after /console/api/money/; changes have passed
    // the console's checks (session, origin, token, JSON, role) already.
    // Each change is in the audit log as `account`'s, from the request's peer.
    HttpResponse api(const QByteArray& what, const HttpRequest& request, const QString& account);

private:
    // The changes a request makes are its account's, from its peer.
    struct Asked {
        const HttpRequest& request;
        QString account;
        audit::AuditEntry entry(const char* action) const;
    };
    HttpResponse prices(const Asked& asked);
    HttpResponse currency(const Asked& asked);
    HttpResponse paper(const Asked& asked);
    HttpResponse departments(const Asked& asked, const QByteArray& rest);
    HttpResponse personDepartment(const Asked& asked, const QByteArray& rest);
    HttpResponse import(const Asked& asked);
    QString day(const QString& validFrom) const;
    HttpResponse statement(const HttpRequest& request, bool pdf);
    HttpResponse drill(const HttpRequest& request);
    HttpResponse viewCost(const HttpRequest& request);
    HttpResponse costedExport(const HttpRequest& request);

    StorePool& m_stores;
    QTimeZone m_zone;
    std::function<QDateTime()> m_now;
};

} // namespace corvessa::server::accounting
