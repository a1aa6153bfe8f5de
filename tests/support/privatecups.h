#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace corvessa::test {

// A CUPS scheduler of the test's own, on a free loopback port, with every
// file of it under a temporary folder. It can be stopped, killed and started
// again on the same port and folders, so its queues survive a restart.
// Nothing of it is left running once the object is gone.
class PrivateCups {
public:
    enum class Queue {
        Raw, // no driver: jobs complete with no pages counted
        Count, // a filter that reports each page
        Slow, // a filter that reports one page a second, five in all
    };

    PrivateCups();
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    // Starts cupsd and waits until it answers; false (see error()) when it
    // does not come up.
    bool start();
    // SIGTERM, then waits for the process to end.
    void stop();
    // SIGKILL, then waits for the process to end.
    void kill();
    bool isRunning() const;

    // A line for cupsd.conf (a limit, say), taken by the next start();
    // @PORT@ stands for the scheduler's port ("Listen [::1]:@PORT@").
    void addDirective(const QByteArray& line);

    // A D-Bus daemon of the test's own that cupsd's notifier signals on:
    // started by the next start() once enabled. Any user may connect.
    void enableBus();
    bool startBus();
    void stopBus();
    void killBus();
    bool busRunning() const;
    // "unix:path=FOLDER/bus/socket"; empty until enabled.
    QString busAddress() const;

    // "127.0.0.1:PORT"
    QByteArray server() const;
    // The scheduler's process, -1 while it is not running.
    pid_t pid() const
    {
        return m_pid;
    }
    int port() const
    {
        return m_port;
    }
    QString folder() const
    {
        return m_dir.path();
    }

    bool addQueue(const QString& name, Queue kind, const QStringList& options = {});
    bool deleteQueue(const QString& name);
    bool disableQueue(const QString& name);
    bool enableQueue(const QString& name);
    // Prints `file` with lp; the job id, or 0 on failure. `via` names the
    // scheduler as lp's -h takes it ("[::1]:PORT"), server() when empty.
    int submit(const QString& printer, const QString& file, const QString& title, int copies = 1,
        const QString& user = {}, const QStringList& options = {}, const QString& via = {});
    // One job of several documents, as "lp a.pdf b.ps" makes it.
    int submitFiles(const QString& printer, const QStringList& files, const QString& title, int copies = 1);
    // Prints `file` with a Print-Job request of its own, the title and user
    // sent as given (lp cannot pass bytes that are not UTF-8, nor a title
    // beyond what it sends); the job id, or 0 when cupsd refuses (see error()).
    int submitBytes(const QString& printer, const QString& file, const QByteArray& title, const QByteArray& user);
    bool cancel(int jobId);
    // One attribute of a job as text (ippAttributeString); empty when the
    // job or the attribute is not there.
    QByteArray jobAttribute(int jobId, const char* name) const;
    // Event subscriptions that cover one printer (its own and those of the
    // whole scheduler; every one for an empty name), whoever holds them; -1
    // when the scheduler cannot be asked. Lets a test wait until a watcher
    // is ready.
    int subscriptionCount(const QString& printer = {}) const;

    // Why the last call failed, with the scheduler's latest log lines.
    QString error() const
    {
        return m_error;
    }
    // A fixture file of tests/data/cups.
    static QString dataFile(const QString& name);

private:
    bool prepare();
    // lp with these arguments; the job id, or 0.
    int submitWith(const QStringList& arguments);
    bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);
    bool answers() const;
    void endProcess(int signal);
    void endBus(int signal);
    void fail(const QString& message);

    QTemporaryDir m_dir;
    QString m_error;
    int m_port = 0;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_prepared = false;
    bool m_withBus = false;
    QByteArray m_directives;
    pid_t m_busPid = -1;
    int m_busPidfd = -1;
};

} // namespace corvessa::test
