/*
 * Runs a ReportServer in this process on a database in a temporary directory. start() makes one
 * that enrols unknown clients, listening on the given address at ServerPort; stop() destroys it,
 * and the counts query the database directly.
 */
#include "tests/support/localserver.h"

#include "net/protocol.h"

namespace corvessa::test {

LocalServer::LocalServer(const QString& address)
    : m_address(address)
{
    m_db.open(m_dir.filePath(QStringLiteral("reports.db")));
}

LocalServer::~LocalServer()
{
    stop();
}

bool LocalServer::start(int minVersion)
{
    server::ServerOptions options;
    options.handler.enrolUnknown = true;
    options.handler.minVersion = minVersion;
    m_server = std::make_unique<server::ReportServer>(m_db, options, nullptr);
    if (!m_server->listen(QHostAddress(m_address), ServerPort)) {
        // The server is dropped when listening fails, so isRunning() tells whether start()
        // succeeded.
        m_server.reset();
        return false;
    }
    return true;
}

void LocalServer::stop()
{
    m_server.reset();
}

int LocalServer::notices()
{
    QList<server::ClientNotice> list;
    m_db.clientNotices(list);
    return int(list.size());
}

int LocalServer::registrations()
{
    QList<server::Registration> list;
    m_db.registrations(list);
    return int(list.size());
}

} // namespace corvessa::test
