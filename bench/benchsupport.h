#pragma once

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

} // namespace corvessa::bench
