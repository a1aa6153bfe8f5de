#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include "server/httpserver.h"

// The audit log in the console, for every account: its entries filtered and
// paged (newest first), one entry with its details, the filtered view as
// CSV and the chain's check. Its data answers under /console/api/audit.
namespace corvessa::server {

class StorePool;

class AuditConsole {
public:
    AuditConsole(StorePool& stores, const QTimeZone& zone, std::function<QDateTime()> now);

    // `what` is the path after /console/api/: "audit", "audit.csv",
    // "audit/check" or "audit/<id>". Reads only.
    HttpResponse api(const QByteArray& what, const HttpRequest& request);

private:
    StorePool& m_stores;
    QTimeZone m_zone;
    std::function<QDateTime()> m_now;
};

} // namespace corvessa::server
