// The checks of a request head before any handler sees it, on any bytes
// split as a head is: a request line, then "name: value" lines. Never
// crash; a refusal is a status of 400, 421, 501 or 505 with a reason.
#include <cstdint>
#include <cstdlib>

#include "server/httpserver.h"

using namespace corvessa::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> lines = input.split('\n');
    HttpRequest request;
    request.localAddress = QHostAddress(QHostAddress::LocalHost);
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    const QByteArray version = first.value(2);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon >= 0)
            request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    const std::optional<HeadRefusal> refusal = CheckRequestHead(request, version, {"print.example.org"});
    if (refusal) {
        static const int statuses[] = {400, 421, 501, 505};
        if (std::find(std::begin(statuses), std::end(statuses), refusal->status) == std::end(statuses)
            || refusal->text.isEmpty())
            std::abort();
    }
    return 0;
}
