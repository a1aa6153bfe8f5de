#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A throwaway PostgreSQL cluster for tests and benchmarks: initdb into a
// temporary folder, the server on 127.0.0.1 and a free port, stopped (and
// its files removed) at the end. Run as root, the cluster belongs to the
// unprivileged "postgres" account (else "nobody"), as PostgreSQL insists.
namespace corvessa::test {

class PrivatePostgres {
public:
    struct Options {
        // Off: no fsync, for tests that do not measure. On: PostgreSQL's
        // defaults, every commit synced, for benchmarks.
        bool durable = false;
        int maxConnections = 100;
    };

    PrivatePostgres();
    ~PrivatePostgres();
    PrivatePostgres(const PrivatePostgres&) = delete;
    PrivatePostgres& operator=(const PrivatePostgres&) = delete;

    // False with error() saying what failed, with the tool's own output.
    bool start(const Options& options);
    bool start()
    {
        return start(Options{});
    }
    void stop();
    // Stops the server and starts it again on the same port, as a database
    // restarted under its clients.
    bool restart();
    bool isRunning() const
    {
        return m_server.state() == QProcess::Running;
    }
    QString error() const
    {
        return m_error;
    }
    quint16 port() const
    {
        return m_port;
    }

    // Creates an empty database (letters, digits and _ only); its URI, or
    // empty with error() set.
    QString createDatabase(const QString& name);
    // postgresql://corvessa@127.0.0.1:PORT/NAME
    QString uri(const QString& database) const;
    // The same as keyword/value pairs: "host=127.0.0.1 port=PORT ...".
    QString conninfo(const QString& database) const;

private:
    bool runInitdb();
    bool startServer(quint16 port);
    void prepareChild(QProcess& process) const;

    QTemporaryDir m_dir;
    QString m_binDir;
    QProcess m_server;
    quint16 m_port = 0;
    QString m_error;
    Options m_options;
    bool m_dropPrivileges = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

} // namespace corvessa::test
