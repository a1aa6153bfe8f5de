/*
 * Serves the directory part of the console's JSON API. api sends an empty path to the status reply
 * and "/sync" to start, checks the HTTP method for each, and answers 404 for any other path.
 * status says whether a schedule exists and, if one does, gives its source, interval, running
 * state and the last run as rendered by RunJson. start checks the body's optional dryRun flag and
 * hands the run to the schedule, which refuses while another sync is under way.
 */
#include "server/directory/directoryconsole.h"

#include <QJsonArray>
#include <QJsonObject>

#include "server/console/replies.h"
#include "server/directory/directoryschedule.h"

namespace corvessa::server::directory {
namespace {

QJsonObject RunJson(const SyncRun& run)
{
    const SyncOutcome& o = run.outcome;
    QJsonArray changes;
    // Lists at most ListedSyncChanges changes. With 620 changes, 500 are listed and moreChanges
    // below reports 120.
    for (qsizetype i = 0; i < o.changes.size() && i < ListedSyncChanges; ++i) {
        const SyncChange& change = o.changes[i];
        changes.append(QJsonObject{{QStringLiteral("kind"), SyncChangeName(change.kind)},
            {QStringLiteral("subject"), change.subject}, {QStringLiteral("before"), change.before},
            {QStringLiteral("after"), change.after}});
    }
    // The finish time is written as UTC with milliseconds, whatever time zone the run's clock
    // used.
    return QJsonObject{
        {QStringLiteral("finished"), run.finished.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("mode"), run.mode == SyncMode::DryRun ? QStringLiteral("dry-run") : QStringLiteral("sync")},
        {QStringLiteral("actor"), run.actor},
        {QStringLiteral("ok"), run.ok},
        {QStringLiteral("why"), run.why},
        {QStringLiteral("counts"),
            QJsonObject{{QStringLiteral("added"), o.added}, {QStringLiteral("changed"), o.changed},
                {QStringLiteral("left"), o.left}, {QStringLiteral("computers"), o.computers},
                {QStringLiteral("departmentsAdded"), o.departmentsAdded}, {QStringLiteral("unchanged"), o.unchanged},
                {QStringLiteral("skipped"), o.skipped}}},
        {QStringLiteral("changes"), changes},
        {QStringLiteral("moreChanges"), qint64(std::max<qsizetype>(0, o.changes.size() - ListedSyncChanges))},
    };
}

} // namespace

HttpResponse DirectoryConsole::api(const QByteArray& what, const HttpRequest& request, const QString& actor)
{
    // An empty path is the bare directory endpoint.
    if (what.isEmpty())
        return IsGet(request) ? status() : NotAllowed("GET");
    if (what == "/sync")
        return request.method == "POST" ? start(request, actor) : NotAllowed("POST");
    return ErrorReply(404, QStringLiteral("Not found."));
}

HttpResponse DirectoryConsole::status() const
{
    // With no schedule, the reply carries only configured: false.
    QJsonObject reply{{QStringLiteral("configured"), m_schedule != nullptr}};
    if (!m_schedule)
        return JsonReply(200, reply);
    reply.insert(QStringLiteral("source"), m_schedule->settings().uri);
    reply.insert(QStringLiteral("intervalMinutes"), m_schedule->settings().intervalMinutes);
    reply.insert(QStringLiteral("running"), m_schedule->running());
    // The last key is left out until a first run has finished.
    if (const std::optional<SyncRun> last = m_schedule->last())
        reply.insert(QStringLiteral("last"), RunJson(*last));
    return JsonReply(200, reply);
}

HttpResponse DirectoryConsole::start(const HttpRequest& request, const QString& actor)
{
    if (!m_schedule)
        return ErrorReply(
            404, QStringLiteral("No directory is set up: start the server with --directory and a settings file."));
    QString why;
    const std::optional<QJsonObject> body = JsonBody(request, &why);
    if (!body)
        return ErrorReply(400, why);
    const QJsonValue dryRun = body->value(QStringLiteral("dryRun"));
    // A missing dryRun means a real sync. Any value that is not a boolean, such as the string
    // "true", gets a 400.
    if (!dryRun.isUndefined() && !dryRun.isBool())
        return ErrorReply(400, QStringLiteral("dryRun is true or false."));
    // syncNow only queues the run and returns at once, so success is 202 Accepted. It returns
    // false when a sync is running or the schedule is stopping, and both cases are reported as
    // 409.
    if (!m_schedule->syncNow(dryRun.toBool() ? SyncMode::DryRun : SyncMode::Apply, actor, request.peer.toString()))
        return ErrorReply(409, QStringLiteral("A sync is under way: wait for it to end."));
    return JsonReply(202, QJsonObject{{QStringLiteral("started"), true}});
}

} // namespace corvessa::server::directory
