#pragma once

#include <QDateTime>

#include "monitor/jobengine.h"
#include "net/protocol.h"

namespace corvessa::test {

// Engine services whose server knows Anna Rossi (user 7) on every computer
// and acknowledges every report; the clock stands at `now`.
inline EngineServices ScriptedEngineServices(const QDateTime& now = QDateTime(QDate(2026, 12, 12), QTime(9, 5, 7)))
{
    EngineServices s;
    // Answered at once, before the exchange returns.
    s.exchange = [](const QByteArray& body, const QByteArray&, QObject*, const ReplyHandler& done) {
        done(ReplyValue(body, "TipoMessaggio") == "17"
                ? EngineServices::Reply{"Name=Anna\r\nLastName=Rossi\r\nIDUser=7", false}
                : EngineServices::Reply{"Esito=OK", false});
    };
    if (now.isValid())
        s.now = [now] { return now; };
    else
        s.now = [] { return QDateTime::currentDateTime(); };
    s.localHostName = [] { return QByteArray("AGENTPC"); };
    return s;
}

} // namespace corvessa::test
