/*
 * Counts a process's established TCP connections to a port. It collects the socket inodes behind
 * the process's /proc fd links and matches them against the TCP tables of its network namespace.
 */
#include "tests/support/sockets.h"

#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

namespace corvessa::test {

int EstablishedConnections(qint64 pid, int port)
{
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    // The socket inodes the process holds.
    std::set<QByteArray> inodes;
    const QDir fds(proc + QStringLiteral("/fd"));
    if (!fds.exists())
        return -1;
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        // Falls back to QFile::symLinkTarget when QFileInfo gives no target.
        const QString target = fd.symLinkTarget().isEmpty() ? QFile::symLinkTarget(fd.filePath()) : fd.symLinkTarget();
        const QString name = QFileInfo(target).fileName();
        // A link like "socket:[12345]" keeps "12345": the eight-character prefix and the closing
        // bracket are cut off.
        if (name.startsWith(QLatin1String("socket:[")))
            inodes.insert(name.mid(8, name.size() - 9).toLatin1());
    }
    // Connections of its network namespace whose far end is `port`, in the
    // established state (01).
    int count = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        QFile file(proc + QLatin1String(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // heading
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 10)
                continue;
            // Field 2 is the remote "address:port" with the port in hex, field 3 the state and
            // field 9 the inode; a remote ending ":1F90" is port 8080.
            const QByteArray& remote = fields[2];
            const qsizetype colon = remote.lastIndexOf(':');
            bool ok = false;
            const int remotePort = remote.mid(colon + 1).toInt(&ok, 16);
            // The inode check keeps only connections that this process itself holds.
            if (ok && remotePort == port && fields[3] == "01" && inodes.count(fields[9]))
                ++count;
        }
    }
    return count;
}

} // namespace corvessa::test
