#include "platform/mxlookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

// The mail exchangers of a domain through libresolv: the system's resolver
// settings, retries and TCP fallback, and a state per call, so it is safe
// on any thread.
namespace corvessa {

std::optional<QList<MxRecord>> LookupMx(const QByteArray& domain)
{
    return LookupMxVia(domain, {}, 0);
}

std::optional<QList<MxRecord>> LookupMxVia(const QByteArray& domain, const QByteArray& nameServer, quint16 port)
{
    struct __res_state state = {};
    if (res_ninit(&state) != 0)
        return std::nullopt;
    if (!nameServer.isEmpty()) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (inet_pton(AF_INET, nameServer.constData(), &address.sin_addr) != 1) {
            res_nclose(&state);
            return std::nullopt;
        }
        state.nsaddr_list[0] = address;
        state.nscount = 1;
        state.retrans = 1;
        state.retry = 1;
    }
    unsigned char answer[NS_PACKETSZ * 8];
    const int length = res_nquery(&state, domain.constData(), ns_c_in, ns_t_mx, answer, sizeof answer);
    std::optional<QList<MxRecord>> result;
    if (length < 0) {
        // The domain exists but has no MX record: an empty list.
        if (state.res_h_errno == NO_DATA)
            result.emplace();
    } else {
        ns_msg message;
        if (ns_initparse(answer, length, &message) == 0) {
            result.emplace();
            const int count = ns_msg_count(message, ns_s_an);
            for (int i = 0; i < count; ++i) {
                ns_rr record;
                if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_mx
                    || ns_rr_rdlen(record) < 3)
                    continue;
                const unsigned char* data = ns_rr_rdata(record);
                char name[NS_MAXDNAME];
                if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 2, name, sizeof name) < 0)
                    continue;
                result->append({int(ns_get16(data)), QByteArray(name)});
            }
        }
    }
    res_nclose(&state);
    return result;
}

} // namespace corvessa
