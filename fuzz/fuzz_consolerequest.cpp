// What the console reads from a request, on any bytes: the reports query
// string, form fields and cookies. Never crash; a query is either refused
// with a reason or gives a page within the bounds.
#include <cstdint>
#include <cstdlib>

#include "server/console/consoledata.h"
#include "server/httpserver.h"

using namespace corvessa::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    static const QTimeZone zone(QByteArray("Europe/Rome"));
    QString why;
    const auto asked = ParseReportsRequest(input, zone, &why);
    if (!asked && why.isEmpty())
        std::abort();
    if (asked) {
        const ReportPageQuery& query = asked->query;
        if (query.limit < MinimumPageSize || query.limit > MaximumPageSize || asked->page < 1
            || query.offset != qint64(asked->page - 1) * query.limit)
            std::abort();
    }
    for (const char* name : {"name", "password", "csrf"})
        (void)FormValue(input, name);
    HttpRequest request;
    request.headers.append({"Cookie", input});
    (void)request.cookie("corvessa_session");
    return 0;
}
