#include "bench/benchsupport.h"

#include <algorithm>
#include <sys/resource.h>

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
    const auto at = [&values](double fraction) {
        const auto index = qsizetype(fraction * double(values.size() - 1) + 0.5);
        return values[std::min(index, values.size() - 1)];
    };
    summary.median = at(0.5);
    summary.p95 = at(0.95);
    summary.min = values.first();
    summary.max = values.last();
    return summary;
}

} // namespace corvessa::bench
