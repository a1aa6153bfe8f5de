#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "server/httpserver.h"

// The console's accounts: every account sees the list with each one's
// role; an administrator adds an account (its first password set here),
// changes a role or removes an account, each change in the audit log. The
// last administrator can be neither demoted nor removed. No password is
// ever in a reply or in the log.
namespace corvessa::server {

class StorePool;

class AccountsConsole {
public:
    AccountsConsole(StorePool& stores, std::function<QDateTime()> now);

    // `rest` is the path after /console/api/accounts ("" or "/<name>",
    // the name percent-encoded); changes have passed the console's checks
    // (session, origin, token, JSON, role) already and are `account`'s.
    HttpResponse api(const QByteArray& rest, const HttpRequest& request, const QString& account);

private:
    StorePool& m_stores;
    std::function<QDateTime()> m_now;
};

} // namespace corvessa::server
