/*
 * Timing helpers for the benchmarks: processor time used so far, a sorted summary of latency
 * samples, and a plain request-and-reply exchange over loopback.
 */
#include "bench/benchsupport.h"

#include <algorithm>
#include <cmath>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/protocol.h"

namespace corvessa::bench {

double ProcessCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

Summary Summarise(QList<double> values)
{
    Summary summary;
    if (values.isEmpty())
        return summary;
    std::sort(values.begin(), values.end());
    // Nearest rank on the sorted copy, with an empty list giving all zeros. With 20 values p95
    // takes index llround(18.05) = 18 and the median takes llround(9.5) = 10, the upper of the two
    // middles.
    const auto at = [&values](double fraction) {
        const auto index = qsizetype(std::llround(fraction * double(values.size() - 1)));
        return values[std::min(index, values.size() - 1)];
    };
    summary.median = at(0.5);
    summary.p95 = at(0.95);
    summary.min = values.first();
    summary.max = values.last();
    return summary;
}

QByteArray BlockingExchange(quint16 port, const QByteArray& frame)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, frame.constData(), size_t(frame.size()), 0) == frame.size();
    ReplyCollector reply;
    char buffer[4096];
    // Reads until the collector holds the whole reply; a closed connection or a receive error
    // gives an empty result instead.
    while (ok && !reply.isComplete()) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            ok = false;
        else
            reply.addChunk(QByteArray(buffer, got));
    }
    ::close(fd);
    return ok ? reply.body() : QByteArray();
}

} // namespace corvessa::bench
