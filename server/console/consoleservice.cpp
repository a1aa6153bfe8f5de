/*
 * Serves the console over HTTP: the pages under /console/, sign-in and sign-out, and a JSON data
 * API. install routes every console path to handle, which answers assets and the sign-in pages
 * without a session and sends the rest through the session cookie, on to page for HTML or api for
 * data. API calls that change something must pass the same-origin check, carry the session's CSRF
 * token in a header, send JSON, and come from an account whose role is Administrator at that
 * moment. State shared across requests: the session store, the sign-in throttle, the store pool,
 * the live feed and its per-session stream slots (m_streamsMutex), and the bounded password
 * checks. stop ends the live feed and runs from both the server's stop hook and the destructor.
 */
#include "server/console/consoleservice.h"

#include <condition_variable>
#include <mutex>

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "common/text.h"
#include "server/accounting/departments.h"
#include "server/accounting/drilldown.h"
#include "server/accounting/moneyconsole.h"
#include "server/accounting/prices.h"
#include "server/console/accountsconsole.h"
#include "server/console/auditconsole.h"
#include "server/console/consoledata.h"
#include "server/console/livefeed.h"
#include "server/console/replies.h"
#include "server/console/reportstream.h"
#include "server/console/storepool.h"
#include "server/csvexport.h"
#include "server/directory/directoryconsole.h"
#include "server/passwords.h"

namespace corvessa::server {
namespace {

constexpr char SessionCookie[] = "corvessa_session";
constexpr char SignInCookie[] = "corvessa_signin";
// A browser that signed in before: spared the account's sign-in pause.
constexpr char DeviceCookie[] = "corvessa_device";
// 90 days, 7,776,000 seconds. It is both the device cookie's Max-Age and how far ahead of now the
// token's own expiry is set.
constexpr qint64 KnownDeviceSeconds = 90 * 24 * 3600;
// Longer names or hosts than this are refused from the People page.
constexpr int MaxFieldLength = 1024;

// A 303 makes the browser follow with a GET, so the page after a POST form can be reloaded without
// sending the form again.
HttpResponse redirect(const QByteArray& location)
{
    HttpResponse response = HttpResponse::text(303, "See " + location + "\n");
    response.addHeader("Location", location);
    return Guarded(response);
}

// A list's reply within MaximumReplyBytes: its texts cut shorter if need be.
HttpResponse boundedJson(const std::function<QJsonObject(int textLength)>& build)
{
    // BoundedJson starts at ListedTextLength and halves the text length until the reply fits in
    // MaximumReplyBytes.
    return JsonReply(200, BoundedJson(build, ListedTextLength, MaximumReplyBytes));
}

// Path limits the cookie to the console. HttpOnly keeps page scripts from reading it. Secure is
// added only for a secure request, so a plain HTTP setup can still sign in. Example: cookie("a",
// "b", false, "; Max-Age=0") gives "a=b; Path=/console/; HttpOnly; SameSite=Strict; Max-Age=0".
QByteArray cookie(const QByteArray& name, const QByteArray& value, bool secure, const QByteArray& extra = {})
{
    return name + '=' + value + "; Path=/console/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "") + extra;
}

// The media type alone (parameters such as charset aside) is JSON's.
bool isJson(const QByteArray& contentType)
{
    // Only the part before the first ';', trimmed, is compared, so "application/json;
    // charset=utf-8" passes. A value with no ';' is compared whole.
    const qsizetype semicolon = contentType.indexOf(';');
    return SameTextAscii((semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed(), "application/json");
}

// Only a value of exactly 43 characters drawn from letters, digits, '-' and '_' is reused as the
// sign-in token. Anything else in the cookie is replaced by a fresh RandomToken.
bool wellFormedToken(const QByteArray& token)
{
    return token.size() == 43 && std::all_of(token.begin(), token.end(), [](char c) {
        return std::isalnum(uchar(c)) || c == '-' || c == '_';
    });
}

// A request that changes something must come from a page of this server:
// a browser names its origin, and it must be ours.
bool sameOrigin(const HttpRequest& request)
{
    const QByteArray origin = request.header("origin");
    // A request with no Origin header passes this check. The CSRF token the callers also compare
    // is then the only guard.
    if (origin.isEmpty())
        return true;
    const QByteArray expected = QByteArray(request.secure ? "https://" : "http://") + request.header("host");
    return origin == expected;
}

QByteArray resource(const QString& path)
{
    // Files come from the Qt resources under :/console/. A file that cannot be opened gives an
    // empty array, which callers treat as missing.
    QFile file(QStringLiteral(":/console/") + path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

HttpResponse asset(const QByteArray& name)
{
    static const QList<QPair<QByteArray, QByteArray>> types{
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
    };
    // A name is served only if it ends in .js or .css, holds no '/' and does not start with '.'.
    // That keeps requests to files directly inside assets/: "app.js" passes, while "x/../y.js" and
    // ".hidden.css" give 404.
    for (const auto& [suffix, type] : types) {
        if (!name.endsWith(suffix) || name.contains('/') || name.startsWith('.'))
            continue;
        const QByteArray body = resource(QStringLiteral("assets/") + QString::fromLatin1(name));
        // A missing file, or an empty one, leaves the loop and answers 404.
        if (body.isEmpty())
            break;
        HttpResponse response;
        response.contentType = type;
        response.body = body;
        return Guarded(response, true);
    }
    return Guarded(HttpResponse::text(404, "Not found.\n"));
}

// The live stream of one page: server-sent events, one per new report.
class LiveStream : public PieceByPiece {
public:
    // The token lets each refill confirm that the session that opened the stream is still open.
    LiveStream(LiveFeed& feed, SessionStore& sessions, QByteArray token, std::chrono::milliseconds heartbeat)
        : m_feed(feed)
        , m_sessions(sessions)
        , m_token(std::move(token))
        , m_heartbeat(heartbeat)
    {
    }
    // Only a stream whose first refill subscribed has a subscription to give back.
    ~LiveStream() override
    {
        if (m_started)
            m_feed.unsubscribe();
    }
    // Besides setting the flag, this interrupts the feed so that a refill blocked in next returns
    // early. admitLiveStream calls this from another request's thread.
    void cancel() override
    {
        m_cancelled = true;
        m_feed.interrupt();
    }

private:
    // Returns 1 with text in pending, or 0 to end the stream. The first call subscribes and sends
    // a reconnect delay of 2000 ms plus a comment line. Later calls wait on the feed for reports
    // newer than m_seen.
    int refill() override
    {
        if (m_cancelled)
            return 0;
        if (!m_started) {
            m_seen = m_feed.subscribe();
            m_started = true;
            pending = "retry: 2000\n: connected\n\n";
            return 1;
        }
        QList<QByteArray> reports;
        // The stream ends when the feed stops or is interrupted, or when the session has closed. A
        // sign-out therefore ends the session's streams at their next wake-up or heartbeat.
        if (!m_feed.next(m_seen, reports, m_heartbeat, &m_cancelled) || !m_sessions.isOpen(m_token))
            return 0;
        // A wait that brought nothing sends an SSE comment, so the idle connection still carries
        // bytes each heartbeat.
        if (reports.isEmpty())
            pending = ": still here\n\n";
        for (const QByteArray& report : reports)
            pending += "event: report\ndata: " + report + "\n\n";
        return 1;
    }

    LiveFeed& m_feed;
    SessionStore& m_sessions;
    QByteArray m_token;
    std::chrono::milliseconds m_heartbeat;
    // The feed's position of the last report delivered. It starts at what subscribe returns and
    // next advances it.
    qint64 m_seen = 0;
    bool m_started = false;
    // Atomic because cancel runs on another request's thread while refill runs on this stream's
    // thread.
    std::atomic<bool> m_cancelled = false;
};

// Host, name and lastName are trimmed before they are checked. host and name are required, each of
// the three fields is at most MaxFieldLength characters, and host may hold no space. Example:
// {"host": " pc-7 ", "name": "Ann"} gives host "pc-7" and an empty lastName.
std::optional<User> personFrom(const QByteArray& body, QString* why)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        *why = QStringLiteral("The request is not a JSON object.");
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    User user;
    user.host = object.value(QStringLiteral("host")).toString().trimmed();
    user.name = object.value(QStringLiteral("name")).toString().trimmed();
    user.lastName = object.value(QStringLiteral("lastName")).toString().trimmed();
    if (user.host.isEmpty() || user.name.isEmpty()) {
        *why = QStringLiteral("A computer and a name are needed.");
        return std::nullopt;
    }
    if (user.host.size() > MaxFieldLength || user.name.size() > MaxFieldLength
        || user.lastName.size() > MaxFieldLength) {
        *why = QStringLiteral("Names are at most %1 characters.").arg(MaxFieldLength);
        return std::nullopt;
    }
    if (user.host.contains(QLatin1Char(' '))) {
        *why = QStringLiteral("A computer name has no spaces.");
        return std::nullopt;
    }
    return user;
}

} // namespace

// At most a few password checks at once; the others wait their turn.
class ConsoleService::PasswordChecks {
public:
    // A limit of zero or less becomes 1, so a bad setting cannot block every check forever.
    explicit PasswordChecks(int limit)
        : m_free(std::max(1, limit))
    {
    }
    // Takes a slot under the lock, runs the costly check outside it so that up to the limit run at
    // once, then returns the slot and wakes one waiting thread.
    bool verify(const QByteArray& hash, const QString& password)
    {
        {
            std::unique_lock lock(m_mutex);
            m_freed.wait(lock, [this] { return m_free > 0; });
            --m_free;
        }
        const bool right = VerifyPassword(hash, password);
        const std::lock_guard lock(m_mutex);
        ++m_free;
        m_freed.notify_one();
        return right;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    int m_free;
};

// m_live and the consoles take *m_stores, and the consoles' clocks call now() through this.
// m_decoyHash is the hash of a random password, used in signIn when the name is unknown.
ConsoleService::ConsoleService(ConsoleOptions options)
    : m_options(std::move(options))
    , m_sessions(m_options.sessions, m_options.clock)
    , m_throttle(m_options.throttle, m_options.clock)
    , m_stores(std::make_unique<StorePool>(m_options.kind, m_options.target, m_options.stores))
    , m_live(std::make_unique<LiveFeed>(*m_stores, m_options.liveInterval))
    , m_checks(std::make_unique<PasswordChecks>(m_options.concurrentPasswordChecks))
    , m_money(std::make_unique<accounting::MoneyConsole>(*m_stores, m_options.zone, [this] { return now(); }))
    , m_audit(std::make_unique<AuditConsole>(*m_stores, m_options.zone, [this] { return now(); }))
    , m_accounts(std::make_unique<AccountsConsole>(*m_stores, [this] { return now(); }))
    , m_directory(std::make_unique<directory::DirectoryConsole>(m_options.directory))
    , m_decoyHash(HashPassword(GeneratePassword()))
{
}

// Stops the live feed, so that streams blocked waiting on it can return before the members are
// destroyed.
ConsoleService::~ConsoleService()
{
    stop();
}

void ConsoleService::install(HttpServer& server)
{
    // "/" takes every path no other route takes: only the root itself leads here.
    server.route("/", [](const HttpRequest& request) {
        // The catch-all route answers 404 for every unknown path except "/" itself.
        return request.path == "/" ? redirect("/console/") : Guarded(HttpResponse::text(404, "Not found.\n"));
    });
    server.route("/console", [](const HttpRequest&) { return redirect("/console/"); });
    server.route("/console/", [this](const HttpRequest& request) { return handle(request); });
    // The import path may receive a larger body than other routes, up to MaxImportBody.
    server.allowBody(accounting::ImportPath, accounting::MaxImportBody);
    server.onStop([this] { stop(); });
}

void ConsoleService::reportStored()
{
    m_live->wake();
}

void ConsoleService::stop()
{
    m_live->stop();
}

// Streams are kept per SHA-256 of the session token, so the table holds no usable token. Each call
// first drops dead entries from every session, then evicts the oldest streams of this session
// until there is room. Example: a limit of 3 with 3 open cancels the oldest and keeps 3. A limit
// below 1 counts as 1.
void ConsoleService::admitLiveStream(const QByteArray& token, const std::shared_ptr<HttpBodySource>& stream)
{
    const QByteArray key = QCryptographicHash::hash(token, QCryptographicHash::Sha256);
    QList<std::shared_ptr<HttpBodySource>> ended;
    {
        const std::lock_guard lock(m_streamsMutex);
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            std::erase_if(*it, [](const std::weak_ptr<HttpBodySource>& open) { return open.expired(); });
            it = it->empty() ? m_streams.erase(it) : std::next(it);
        }
        std::deque<std::weak_ptr<HttpBodySource>>& open = m_streams[key];
        // The streams to cancel are only collected here. cancel runs after the lock is released,
        // because it interrupts the feed.
        while (open.size() >= std::size_t(std::max(1, m_options.liveStreamsPerSession))) {
            if (std::shared_ptr<HttpBodySource> oldest = open.front().lock())
                ended.append(std::move(oldest));
            open.pop_front();
        }
        open.push_back(stream);
    }
    // The oldest page's stream ends; it reconnects if it is still open, and
    // then the next oldest ends: a session holds only a few slots.
    for (const std::shared_ptr<HttpBodySource>& oldest : std::as_const(ended))
        oldest->cancel();
}

QDateTime ConsoleService::now() const
{
    // m_options.now, when set, overrides the system UTC clock for every time this service and its
    // consoles use.
    return m_options.now ? m_options.now() : QDateTime::currentDateTimeUtc();
}

// The paths that need no session are answered first. Everything after the session lookup needs the
// session cookie.
HttpResponse ConsoleService::handle(const HttpRequest& request)
{
    const QByteArray path = request.path;
    if (path == "/console/")
        return redirect("/console/overview");
    if (path.startsWith("/console/assets/")) {
        if (!IsGet(request))
            return NotAllowed("GET");
        // mid(16) strips "/console/assets/" and leaves the file name.
        return asset(path.mid(16));
    }
    if (path == "/console/signin") {
        if (IsGet(request))
            return signInPage(request);
        if (request.method == "POST")
            return signIn(request);
        return NotAllowed("GET, POST");
    }
    if (path == "/console/signout") {
        if (request.method != "POST")
            return NotAllowed("POST");
        return signOut(request);
    }

    // Everything below answers only within a session.
    const QByteArray token = request.cookie(SessionCookie);
    const std::optional<ConsoleSession> session = m_sessions.find(token);
    if (path.startsWith("/console/api/")) {
        // The API answers 401 as JSON instead of redirecting, because the pages' scripts call it,
        // not the browser's address bar.
        if (!session)
            return ErrorReply(401, QStringLiteral("Sign in first."));
        return api(request, *session, token);
    }
    static const QList<QByteArray> pages
        = QList<QByteArray>{"overview", "reports", "people", "agents", "audit", "accounts"}
        + accounting::MoneyConsole::pages();
    // mid(9) strips "/console/". An unknown name is 404 with or without a session. A known page
    // without a session goes to the sign-in page.
    const QByteArray name = path.mid(9);
    if (!pages.contains(name))
        return Guarded(HttpResponse::text(404, "Not found.\n"));
    if (!IsGet(request))
        return NotAllowed("GET");
    if (!session)
        return redirect("/console/signin");
    HttpResponse response = page(request, name + ".html");
    // The page's scripts read this token and send it back in the x-csrf-token header that api
    // checks.
    response.body.replace("{{csrf}}", session->csrf);
    return response;
}

HttpResponse ConsoleService::page(const HttpRequest&, const QByteArray& file)
{
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body = resource(QString::fromLatin1(file));
    // The signed-in pages share their top bar.
    response.body.replace("{{topbar}}", resource(QStringLiteral("topbar.html")));
    // The emptiness test comes after the top bar is inserted. A missing page stays empty because
    // replacing inside an empty body adds nothing, so it gives 500.
    if (response.body.isEmpty())
        return Guarded(HttpResponse::text(500, "The console's pages are missing from this build.\n"));
    return Guarded(response);
}

HttpResponse ConsoleService::signInPage(const HttpRequest& request)
{
    // A browser that is already signed in is not shown the form again.
    if (m_sessions.find(request.cookie(SessionCookie)))
        return redirect("/console/overview");
    // The form's token is bound to a cookie of its own: a page of another
    // site can neither read it nor send it.
    QByteArray token = request.cookie(SignInCookie);
    // A well-formed token from an earlier visit is kept, so forms already open in other tabs stay
    // valid. The cookie lives for one hour.
    if (!wellFormedToken(token))
        token = RandomToken();
    HttpResponse response = page(request, "signin.html");
    response.body.replace("{{csrf}}", token);
    response.addHeader("Set-Cookie", cookie(SignInCookie, token, request.secure, "; Max-Age=3600"));
    return response;
}

// Order matters. The form token is checked first, then the throttle, then the password. The store
// is read before the throttle only when a device cookie is shown, since telling a known device
// needs the account's hash.
HttpResponse ConsoleService::signIn(const HttpRequest& request)
{
    const QString name = FormValue(request.body, "name").value_or(QString()).trimmed();
    const QString password = FormValue(request.body, "password").value_or(QString());
    const QByteArray csrf = FormValue(request.body, "csrf").value_or(QString()).toLatin1();
    // The form's csrf field must match the sign-in cookie that signInPage set.
    if (!sameOrigin(request) || !SameSecret(csrf, request.cookie(SignInCookie)))
        return redirect("/console/signin?error=expired");
    const QString address = request.peer.toString();
    QString why;
    Admin admin;
    Storage::Status found = Storage::Status::NotFound;
    bool lookedUp = false;
    // Runs at most once, whether before or after the throttle. An empty name never reaches the
    // store and is left NotFound. Only a Failed lookup counts as the store being unavailable.
    const auto lookUp = [&] {
        lookedUp = true;
        if (name.isEmpty())
            return true;
        StorePool::Lease store = m_stores.get()->acquire(&why);
        if (!store)
            return false;
        found = store->findAdmin(name, admin);
        return found != Storage::Status::Failed;
    };
    // Telling a known device needs the account's hash: only a browser that
    // shows the cookie costs a look-up before the pause is checked.
    const QByteArray device = request.cookie(DeviceCookie);
    if (!device.isEmpty() && !lookUp())
        return redirect("/console/signin?error=unavailable");
    const SignInDevice kind = found == Storage::Status::Ok
            && IsKnownDevice(device, admin.name, admin.passwordHash, now().toSecsSinceEpoch())
        ? SignInDevice::Known
        : SignInDevice::Unknown;
    // A known device is throttled by its own rule. A positive wait refuses the attempt before the
    // password is checked.
    if (const std::chrono::seconds wait = m_throttle.wait(address, name, kind); wait.count() > 0) {
        HttpResponse response = redirect("/console/signin?error=throttled&retry=" + QByteArray::number(wait.count()));
        response.addHeader("Retry-After", QByteArray::number(wait.count()));
        return response;
    }
    if (!lookedUp && !lookUp())
        return redirect("/console/signin?error=unavailable");
    // An unknown name costs a check as well, so timing tells no names.
    const bool right = m_checks->verify(found == Storage::Status::Ok ? admin.passwordHash : m_decoyHash, password)
        && found == Storage::Status::Ok;
    // An unknown name is logged as typed, cut to MaxFieldLength characters.
    const QString who = found == Storage::Status::Ok ? admin.name : name.left(MaxFieldLength);
    const audit::AuditEntry attempt
        = audit::NewEntry(who, address, right ? QStringLiteral("signin") : QStringLiteral("signin.failed"), who);
    if (!right) {
        // Every lock the throttle reports after this failure goes to the server log.
        for (const SignInLock& lock : m_throttle.failed(address, name))
            qWarning().noquote() << lock.text();
        // A failed attempt is refused even if the audit log cannot take it; the failure is then
        // only written to the server log.
        if (!record(attempt))
            qWarning().noquote() << "the audit log did not take a failed sign-in of" << attempt.actor << "from"
                                 << address;
        return redirect("/console/signin?error=credentials");
    }
    // No session the log does not know of.
    if (!record(attempt))
        return redirect("/console/signin?error=unavailable");
    // The session cookie is set, the sign-in cookie is cleared with Max-Age=0, and a fresh device
    // token is issued.
    m_throttle.succeeded(address, name, kind);
    const QByteArray token = m_sessions.open(admin.name);
    HttpResponse response = redirect("/console/overview");
    response.addHeader("Set-Cookie", cookie(SessionCookie, token, request.secure));
    response.addHeader("Set-Cookie", cookie(SignInCookie, QByteArray(), request.secure, "; Max-Age=0"));
    // Renewed at each sign-in; it outlives sign-out, which is what makes the browser known.
    response.addHeader("Set-Cookie",
        cookie(DeviceCookie,
            KnownDeviceToken(admin.name, admin.passwordHash, now().toSecsSinceEpoch() + KnownDeviceSeconds),
            request.secure, "; Max-Age=" + QByteArray::number(KnownDeviceSeconds)));
    return response;
}

bool ConsoleService::record(audit::AuditEntry entry)
{
    QString why;
    StorePool::Lease store = m_stores->acquire(&why);
    // False when no store can be leased or the append does not return Ok.
    return store && audit::AppendAudit(*store, entry, now()) == Storage::Status::Ok;
}

HttpResponse ConsoleService::signOut(const HttpRequest& request)
{
    const QByteArray token = request.cookie(SessionCookie);
    const std::optional<ConsoleSession> session = m_sessions.find(token);
    const QByteArray csrf = FormValue(request.body, "csrf").value_or(QString()).toLatin1();
    // Without its token a sign-out is refused: another site must not end a session.
    if (session && (!sameOrigin(request) || !SameSecret(csrf, session->csrf)))
        return ErrorReply(403, QStringLiteral("The form is out of date: reload the page."));
    m_sessions.close(token);
    HttpResponse response = redirect("/console/signin?signedout=1");
    // Max-Age=0 makes the browser drop the session cookie at once.
    response.addHeader("Set-Cookie", cookie(SessionCookie, QByteArray(), request.secure, "; Max-Age=0"));
    return response;
}

HttpResponse ConsoleService::api(const HttpRequest& request, const ConsoleSession& session, const QByteArray& token)
{
    // mid(13) strips "/console/api/".
    const QByteArray what = request.path.mid(13);
    if (!IsGet(request)) {
        // Changes need the session's token in a header, which only the
        // console's own scripts can set, and JSON.
        if (!sameOrigin(request) || !SameSecret(request.header("x-csrf-token"), session.csrf))
            return ErrorReply(403, QStringLiteral("The page is out of date: reload it."));
        // An empty body needs no content type. A non-empty one must be declared as JSON.
        if (!request.body.isEmpty() && !isJson(request.header("content-type")))
            return ErrorReply(415, QStringLiteral("Send JSON."));
        // The account as it is now, not as it was at sign-in: a role taken
        // away holds from the next change on.
        if (const std::optional<HttpResponse> refused = refuseUnlessAdministrator(session))
            return *refused;
    }
    // These four areas handle changes themselves, so they come before the GET-only gate.
    // Everything after it only reads.
    if (what == "people" || what.startsWith("people/"))
        return people(request, what.mid(6), session);
    if (what.startsWith("money/"))
        return m_money->api(what.mid(6), request, session.admin);
    if (what == "accounts" || what.startsWith("accounts/"))
        return m_accounts->api(what.mid(8), request, session.admin);
    if (what == "directory" || what.startsWith("directory/"))
        return m_directory->api(what.mid(9), request, session.admin);
    if (!IsGet(request))
        return NotAllowed("GET");
    if (what == "audit" || what == "audit.csv" || what.startsWith("audit/"))
        return m_audit->api(what, request);
    if (what == "session") {
        // The pages hide what the account may not change; the server refuses it anyway.
        QString trouble;
        const std::optional<AdminRole> role = currentRole(session, trouble);
        if (!trouble.isEmpty())
            return StoreTrouble(trouble);
        // An account that is gone may change nothing.
        return JsonReply(200,
            QJsonObject{{QStringLiteral("name"), session.admin},
                {QStringLiteral("role"), AdminRoleName(role.value_or(AdminRole::Auditor))}});
    }
    if (what == "live") {
        HttpResponse response;
        response.contentType = "text/event-stream";
        // Admitting the stream may cancel the session's oldest one, which frees its slot.
        auto stream = std::make_shared<LiveStream>(*m_live, m_sessions, token, m_options.heartbeat);
        admitLiveStream(token, stream);
        response.source = std::move(stream);
        // Its end is the end of the connection: the page reconnects.
        response.close = true;
        return Guarded(response);
    }

    QString why;
    if (what == "reports" || what == "reports.csv") {
        // Both the page view and the CSV file use the same parsed filter, and a bad value is a 400
        // carrying the parser's reason.
        const std::optional<ReportsRequest> asked = ParseReportsRequest(request.query, m_options.zone, &why);
        if (!asked)
            return ErrorReply(400, why);
        if (what == "reports.csv") {
            HttpResponse response;
            response.contentType = "text/csv; charset=utf-8";
            // The file name is the current time in the server's zone, formatted yyyyMMdd-HHmm.
            response.addHeader("Content-Disposition",
                "attachment; filename=\"reports-"
                    + now().toTimeZone(m_options.zone).toString(u"yyyyMMdd-HHmm").toLatin1() + ".csv\"");
            // The CSV stream gets the pool and the filter only, not the paging. It reads the whole
            // filtered view while the reply is being sent.
            response.source = std::make_shared<ReportsCsvStream>(*m_stores, asked->query.filter);
            return Guarded(response);
        }
        StorePool::Lease store = m_stores->acquire(&why);
        if (!store)
            return StoreTrouble(why);
        QList<StoredReport> rows;
        ReportTotals totals;
        // findReports returns only the requested page. totalReports counts the whole filtered view
        // behind the total and totalPages figures.
        if (store->findReports(asked->query, rows) != Storage::Status::Ok
            || store->totalReports(asked->query.filter, totals) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        // Each row's cost; the cost of the whole view is asked apart, as it
        // reads every report the view holds.
        QList<qint64> ids;
        for (const StoredReport& row : std::as_const(rows))
            ids.append(row.id);
        QHash<qint64, qint64> costs;
        QString currency;
        // A row with no entry in costs shows a cost of 0, because costs.value returns 0 for a
        // missing id.
        if (accounting::CostsOfReports(*store, ids, costs) != Storage::Status::Ok
            || accounting::Currency(*store, currency) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        // The builder may run several times with shorter texts. It captures rows, costs and totals
        // by reference, which holds because BoundedJson runs it before this function returns.
        return boundedJson([&](int textLength) {
            QJsonArray list;
            for (const StoredReport& row : rows) {
                QJsonObject entry = ReportJson(row, textLength);
                entry.insert(QStringLiteral("cost"), costs.value(row.id));
                list.append(entry);
            }
            return QJsonObject{{QStringLiteral("total"), totals.reports}, {QStringLiteral("totalPages"), totals.pages},
                {QStringLiteral("page"), asked->page}, {QStringLiteral("size"), asked->query.limit},
                {QStringLiteral("currency"), currency},
                {QStringLiteral("digits"), accounting::MinorUnitDigits(currency)}, {QStringLiteral("rows"), list}};
        });
    }

    StorePool::Lease store = m_stores->acquire(&why);
    if (!store)
        return StoreTrouble(why);
    if (what.startsWith("reports/")) {
        // One report's whole texts, for the one a page shows cut.
        bool ok = false;
        // "reports/abc", "reports/0" and negative ids all answer 404, the same as an id that is
        // not stored.
        const qint64 id = what.mid(8).toLongLong(&ok);
        if (!ok || id < 1)
            return ErrorReply(404, QStringLiteral("No such report."));
        StoredReport report;
        // The report is read with its texts up to WholeTextLength, then the reply is bounded by
        // MaximumReportReplyBytes, 8 MiB.
        switch (store->findReport(id, WholeTextLength, report)) {
        case Storage::Status::Ok:
            break;
        case Storage::Status::NotFound:
            return ErrorReply(404, QStringLiteral("No such report."));
        default:
            return StoreTrouble(store->lastError());
        }
        return JsonReply(200,
            BoundedJson(
                [&report](int textLength) {
                    return QJsonObject{{QStringLiteral("report"), ReportJson(report, textLength)}};
                },
                WholeTextLength, MaximumReportReplyBytes));
    }
    if (what == "overview") {
        Overview overview;
        QJsonObject money;
        // A failure in either the counts or the money figures gives one store-trouble reply; no
        // partial overview is sent.
        if (ComputeOverview(*store, now(), m_options.zone, overview) != Storage::Status::Ok
            || accounting::OverviewMoneyJson(*store, now(), m_options.zone, money) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        QJsonObject reply = OverviewJson(overview);
        reply.insert(QStringLiteral("money"), money);
        return JsonReply(200, reply);
    }
    if (what == "agents") {
        const std::optional<AgentsRequest> asked = ParseAgentsRequest(request.query, &why);
        if (!asked)
            return ErrorReply(400, why);
        QList<Agent> agents;
        qint64 total = 0;
        if (store->findAgents(asked->query, agents, total) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        return boundedJson([&](int textLength) {
            QJsonArray list;
            for (const Agent& agent : agents)
                list.append(AgentJson(agent, textLength));
            return QJsonObject{{QStringLiteral("total"), total}, {QStringLiteral("page"), asked->page},
                {QStringLiteral("size"), asked->query.limit}, {QStringLiteral("agents"), list}};
        });
    }
    return ErrorReply(404, QStringLiteral("No such data."));
}

std::optional<AdminRole> ConsoleService::currentRole(const ConsoleSession& session, QString& trouble)
{
    trouble.clear();
    StorePool::Lease store = m_stores->acquire(&trouble);
    if (!store) {
        if (trouble.isEmpty())
            trouble = QStringLiteral("the store cannot be reached");
        return std::nullopt;
    }
    Admin admin;
    switch (store->findAdmin(session.admin, admin)) {
    case Storage::Status::Ok:
        return admin.role;
    case Storage::Status::NotFound:
        return std::nullopt;
    default:
        trouble = store->lastError();
        return std::nullopt;
    }
}

// Returns nothing only for an account that exists now and holds the Administrator role. Store
// trouble, a removed account and an auditor each get their own reply.
std::optional<HttpResponse> ConsoleService::refuseUnlessAdministrator(const ConsoleSession& session)
{
    QString trouble;
    const std::optional<AdminRole> role = currentRole(session, trouble);
    if (!trouble.isEmpty())
        return StoreTrouble(trouble);
    if (!role)
        return ErrorReply(403, QStringLiteral("This account is no more: sign in again."));
    if (*role != AdminRole::Administrator)
        return ErrorReply(403, QStringLiteral("An auditor can look at everything and change nothing."));
    return std::nullopt;
}

audit::AuditEntry ConsoleService::change(const char* action, const ConsoleSession& session, const HttpRequest& request)
{
    // The entry has the session's account, the peer address and the action. The audited callbacks
    // fill in subject, before and after.
    return audit::NewEntry(session.admin, request.peer.toString(), QString::fromLatin1(action));
}

// rest is what follows "people" in the path. It is empty for the whole list, or "/<id>" for one
// entry.
HttpResponse ConsoleService::people(const HttpRequest& request, const QByteArray& rest, const ConsoleSession& session)
{
    QString why;
    StorePool::Lease store = m_stores->acquire(&why);
    if (!store)
        return StoreTrouble(why);
    if (rest.isEmpty()) {
        if (IsGet(request)) {
            // Names the People page takes are at most MaxFieldLength long;
            // a longer one (a computer that enrolled itself) is shown cut.
            QList<Person> people;
            QHash<qint64, qint64> departments;
            // The store cuts names at MaxFieldLength, and BoundedJson then starts from that same
            // length, halving it only if the list exceeds MaximumReplyBytes.
            if (store->people(people, MaxFieldLength) != Storage::Status::Ok
                || accounting::DepartmentsOfPeople(*store, departments) != Storage::Status::Ok)
                return StoreTrouble(store->lastError());
            return JsonReply(200,
                BoundedJson(
                    [&people, &departments](int textLength) {
                        QJsonArray list;
                        for (const Person& person : people) {
                            QJsonObject entry = PersonJson(person, textLength);
                            // departmentId is added only for people who have a department, and is
                            // left out for the rest.
                            if (const auto department = departments.constFind(person.id);
                                department != departments.cend())
                                entry.insert(QStringLiteral("departmentId"), *department);
                            list.append(entry);
                        }
                        return QJsonObject{{QStringLiteral("people"), list}};
                    },
                    MaxFieldLength, MaximumReplyBytes));
        }
        if (request.method != "POST")
            return NotAllowed("GET, POST");
        std::optional<User> user = personFrom(request.body, &why);
        if (!user)
            return ErrorReply(400, why);
        const Storage::Status added
            = audit::Audited(*store, change("person.add", session, request), now(), [&](audit::AuditEntry& entry) {
                  entry.subject = user->host;
                  entry.after = audit::PersonText(*user);
                  return store->addUser(*user);
              });
        switch (added) {
        case Storage::Status::Ok:
            // The reply carries user->id as addUser left it.
            return JsonReply(201, QJsonObject{{QStringLiteral("id"), user->id}});
        case Storage::Status::Duplicate:
            return ErrorReply(409, QStringLiteral("The computer %1 has a user already.").arg(user->host));
        default:
            return StoreTrouble(store->lastError());
        }
    }
    bool ok = false;
    // Only "/<number>" is an entry. "/42" gives 42, while "42", "/x" and "/" give 404.
    const qint64 id = rest.startsWith('/') ? rest.mid(1).toLongLong(&ok) : 0;
    if (!ok)
        return ErrorReply(404, QStringLiteral("No such entry."));
    // The person as they were, into the change's entry.
    const auto before = [&](audit::AuditEntry& entry) {
        User was;
        const Storage::Status found = store->findUserById(id, was);
        entry.subject = was.host;
        entry.before = audit::PersonText(was);
        return found;
    };
    if (request.method == "PUT") {
        std::optional<User> user = personFrom(request.body, &why);
        if (!user)
            return ErrorReply(400, why);
        // The id comes from the path. Any id in the body is not read by personFrom.
        user->id = id;
        const Storage::Status updated
            = audit::Audited(*store, change("person.change", session, request), now(), [&](audit::AuditEntry& entry) {
                  if (const Storage::Status found = before(entry); found != Storage::Status::Ok)
                      return found;
                  entry.after = audit::PersonText(*user);
                  return store->updateUser(*user);
              });
        switch (updated) {
        case Storage::Status::Ok:
            return JsonReply(200, QJsonObject{});
        case Storage::Status::NotFound:
            return ErrorReply(404, QStringLiteral("No such entry."));
        case Storage::Status::Duplicate:
            return ErrorReply(409, QStringLiteral("The computer %1 has another user already.").arg(user->host));
        default:
            return StoreTrouble(store->lastError());
        }
    }
    if (request.method == "DELETE") {
        const Storage::Status removed
            = audit::Audited(*store, change("person.remove", session, request), now(), [&](audit::AuditEntry& entry) {
                  if (const Storage::Status found = before(entry); found != Storage::Status::Ok)
                      return found;
                  return store->removeUser(id);
              });
        switch (removed) {
        case Storage::Status::Ok:
            return JsonReply(200, QJsonObject{});
        case Storage::Status::NotFound:
            return ErrorReply(404, QStringLiteral("No such entry."));
        // A person who still has job reports billed to them cannot be removed and gets a 409
        // instead.
        case Storage::Status::InUse:
            return ErrorReply(409, QStringLiteral("Job reports are billed to this entry."));
        default:
            return StoreTrouble(store->lastError());
        }
    }
    // Only PUT and DELETE are accepted for a single entry.
    return NotAllowed("PUT, DELETE");
}

} // namespace corvessa::server
