#pragma once

#include <QByteArray>
#include <QList>

namespace corvessa::bench {

// Processor time (user + system) this process has used, in milliseconds.
double ProcessCpuMs();

struct Summary {
    double median = 0;
    double p95 = 0;
    double min = 0;
    double max = 0;
};
Summary Summarise(QList<double> values);

// One exchange over a blocking socket to 127.0.0.1: connect, send the framed
// request, read the framed reply; the reply body, or empty when the exchange
// itself failed. The plain client the product's exchange is measured against.
QByteArray BlockingExchange(quint16 port, const QByteArray& frame);

} // namespace corvessa::bench
