/*
 * Parses the server's command line and runs one of its commands against an SQLite file or a
 * PostgreSQL store. RunCommandLine registers every option of Options, checks that exactly one
 * command is named and that each given option belongs to it, then calls that command's function.
 * Each command checks its own options before opening the store through openStore, and reports
 * results on standard output and problems on standard error through say and complain, returning
 * the exit code. Changes go through audit::Audited with the command-line actor, so a change and
 * its audit entry are stored together. readServe turns serve's options into a ServePlan, and
 * ReadServeOptions offers that check on its own.
 */
#include "server/commandline.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QSaveFile>
#include <QTimeZone>

#include "net/protocol.h"
#include "platform/quitsignals.h"
#include "server/accounting/departments.h"
#include "server/accounting/prices.h"
#include "server/accounting/statementpdf.h"
#include "server/accounting/statements.h"
#include "server/audit/auditlog.h"
#include "server/csvexport.h"
#include "server/directory/directorysync.h"
#include "server/listenaddress.h"
#include "server/passwords.h"
#include "server/reportserver.h"
#include "server/serving.h"
#include "server/storage.h"

namespace corvessa::server {
namespace {

// Exit codes: 0 when the command did its work, 1 when it failed at run time (store, file, password
// hashing), and 2 when the command line itself was wrong.
enum ExitCode { Done = 0, Failed = 1, Usage = 2 };
// Ports used when --http, --console or --metrics give an address without one.
constexpr quint16 DefaultHttpPort = 80;
constexpr quint16 DefaultConsolePort = 8080;
constexpr quint16 DefaultMetricsPort = 9394;

// Writes the raw bytes and flushes at once, so lines on standard output and standard error appear
// in the order they were written, even when both go to one terminal or log.
void write(FILE* stream, const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

// One UTF-8 line on standard output, where results and tables go.
void say(const QString& line)
{
    write(stdout, line.toUtf8() + '\n');
}

// Prefixes the program's name, writes to standard error and hands back code, so a caller can
// return complain(...) directly; serve passes 0 for warnings and notices and ignores the result.
int complain(const QString& line, int code = Failed)
{
    write(stderr, QStringLiteral("corvessaserver: %1\n").arg(line).toUtf8());
    return code;
}

// A table cell of list output: one line, no tabs.
QString cell(QString text)
{
    // Every control character, tab and newline included, becomes a space, so a name holding one
    // cannot split a row or shift the tab-separated columns.
    for (QChar& c : text)
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    return text;
}

// "401" as sent by the agent, or the display form "4.01".
std::optional<int> parseVersion(const QString& text)
{
    // A dot selects the display form, which is scaled by 100 and rounded: "4.01" gives 401 and
    // "4.1" gives 410. The upper bound keeps value * 100 within int; text without a dot must be a
    // non-negative integer and is taken as it stands.
    bool ok = false;
    if (text.contains(QLatin1Char('.'))) {
        const double value = text.toDouble(&ok);
        if (!ok || value < 0 || value > 2e7)
            return std::nullopt;
        return int(std::lround(value * 100));
    }
    const int value = text.toInt(&ok);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

// Every option of every command, in one place. RunCommandLine registers the list from allOptions,
// and each command's row in its table names the ones it accepts, so a new field here must also be
// added to allOptions and to that row.
struct Options {
    QCommandLineOption db{QStringLiteral("db"),
        QStringLiteral("The store: an SQLite file (created on first use) or a PostgreSQL URI "
                       "(postgresql://USER@HOST:PORT/DBNAME; the schema is created on first use)."),
        QStringLiteral("FILE|URI")};
    QCommandLineOption pg{QStringLiteral("pg"),
        QStringLiteral("Instead of --db: a PostgreSQL connection string (\"host=... port=... dbname=...\")."),
        QStringLiteral("CONNINFO")};
    QCommandLineOption listen{QStringLiteral("listen"),
        QStringLiteral("serve: address and port to listen on (default 0.0.0.0:%1; port 0 picks a free one).")
            .arg(ServerPort),
        QStringLiteral("ADDR[:PORT]")};
    QCommandLineOption enrolUnknown{QStringLiteral("enrol-unknown"),
        QStringLiteral("serve: a look-up of an unknown computer creates a user named after it.")};
    QCommandLineOption idleTimeout{QStringLiteral("idle-timeout"),
        QStringLiteral("serve: close a connection that sends nothing for this long (default 60)."),
        QStringLiteral("SECONDS")};
    QCommandLineOption minVersion{QStringLiteral("min-version"),
        QStringLiteral("serve: refuse registrations of agents older than this (401 or 4.01; default: none)."),
        QStringLiteral("N")};
    QCommandLineOption sharePort{QStringLiteral("share-port"),
        QStringLiteral("serve: let other servers listen on the same address and port (Linux); the system spreads "
                       "the connections among them. Give every one the same PostgreSQL database.")};
    QCommandLineOption maxConnections{QStringLiteral("max-connections"),
        QStringLiteral("serve: connections open at once at most (default: as many as the open-file limit allows, less "
                       "room for the store and the HTTP sides)."),
        QStringLiteral("N")};
    QCommandLineOption http{QStringLiteral("http"),
        QStringLiteral("serve: also answer the update service and installer downloads over HTTP here (port %1 "
                       "when none is given; 0 picks a free one). Needs --updates.")
            .arg(DefaultHttpPort),
        QStringLiteral("ADDR[:PORT]")};
    QCommandLineOption updates{QStringLiteral("updates"),
        QStringLiteral("serve: the folder of installer files the HTTP side offers (the newest by file name)."),
        QStringLiteral("DIR")};
    QCommandLineOption console{QStringLiteral("console"),
        QStringLiteral("serve: the administrators' console in a browser, at http(s)://ADDR:PORT/console/ (a port "
                       "alone means 127.0.0.1; port %1 when none is given). Without --tls-cert the address must be "
                       "a loopback one, unless --console-plain.")
            .arg(DefaultConsolePort),
        QStringLiteral("ADDR[:PORT]|PORT")};
    QCommandLineOption metrics{QStringLiteral("metrics"),
        QStringLiteral("serve: answer /metrics (Prometheus text) and /healthz (200 while the store answers) over "
                       "HTTP here, without sign-in (a port alone means 127.0.0.1; port %1 when none is given).")
            .arg(DefaultMetricsPort),
        QStringLiteral("ADDR[:PORT]|PORT")};
    QCommandLineOption httpHost{QStringLiteral("http-host"),
        QStringLiteral("serve: a name by which clients reach the HTTP sides (--http, --console, --metrics); repeat "
                       "for more. A request whose Host is not the address it came to, localhost on loopback, this "
                       "computer's host name or such a name gets 421 (against DNS rebinding)."),
        QStringLiteral("NAME")};
    QCommandLineOption consolePlain{QStringLiteral("console-plain"),
        QStringLiteral("serve: allow --console on an address other computers reach without TLS: passwords and "
                       "reports then cross the network readable by anyone on it.")};
    QCommandLineOption tlsCert{QStringLiteral("tls-cert"),
        QStringLiteral("serve: the console speaks HTTPS with this certificate (PEM; with --tls-key)."),
        QStringLiteral("FILE")};
    QCommandLineOption tlsKey{QStringLiteral("tls-key"),
        QStringLiteral("serve: the private key of --tls-cert (PEM, unencrypted)."), QStringLiteral("FILE")};
    QCommandLineOption host{QStringLiteral("host"),
        QStringLiteral("add-user: the computer the user works on. statement: only the person of this computer."),
        QStringLiteral("HOST")};
    QCommandLineOption name{QStringLiteral("name"),
        QStringLiteral("add-user: first name. add-admin, set-password, set-role, remove-admin: the account's name."),
        QStringLiteral("NAME")};
    QCommandLineOption passwordStdin{QStringLiteral("password-stdin"),
        QStringLiteral("add-admin, set-password: take the password from the first line of the standard input "
                       "(at least %1 characters) instead of making one up and printing it.")
            .arg(MinimumPasswordLength)};
    QCommandLineOption lastName{
        QStringLiteral("last-name"), QStringLiteral("add-user: last name (default empty)."), QStringLiteral("LAST")};
    QCommandLineOption output{QStringLiteral("output"),
        QStringLiteral("export-csv, statement: write to this file instead of the standard output."),
        QStringLiteral("FILE")};
    QCommandLineOption printer{QStringLiteral("printer"),
        QStringLiteral("set-price: the printer's own price (default: the price of every printer without one)."),
        QStringLiteral("NAME")};
    QCommandLineOption mono{QStringLiteral("mono"), QStringLiteral("set-price: the price of a mono page.")};
    QCommandLineOption colour{QStringLiteral("colour"), QStringLiteral("set-price: the price of a colour page.")};
    QCommandLineOption from{QStringLiteral("from"),
        QStringLiteral("set-price: the day the price holds from (this computer's time zone), for the reports received "
                       "since, until the next price."),
        QStringLiteral("YYYY-MM-DD")};
    QCommandLineOption price{QStringLiteral("price"),
        QStringLiteral("set-price: per page, in the site's currency (0.05)."), QStringLiteral("AMOUNT")};
    QCommandLineOption yes{QStringLiteral("yes"),
        QStringLiteral("set-price: set it even though reports stored before cost it anew (a mistake mended).")};
    QCommandLineOption month{QStringLiteral("month"),
        QStringLiteral("statement: the month, from its first midnight in this computer's time zone."),
        QStringLiteral("YYYY-MM")};
    QCommandLineOption department{QStringLiteral("department"),
        QStringLiteral("statement: only this department's people (default: everyone)."), QStringLiteral("NAME")};
    // The fourth argument is the default value, so parser.value gives "csv" when --format is
    // absent, while isSet still tells whether it was given.
    QCommandLineOption format{QStringLiteral("format"), QStringLiteral("statement: csv (the default) or pdf."),
        QStringLiteral("csv|pdf"), QStringLiteral("csv")};
    QCommandLineOption currency{QStringLiteral("currency"),
        QStringLiteral("set-currency: the site's currency, an ISO 4217 code (EUR, CHF, GBP)."), QStringLiteral("CODE")};
    QCommandLineOption directory{QStringLiteral("directory"),
        QStringLiteral("directory-sync, serve: the directory's settings, an INI file with a [directory] group "
                       "(docs/directory.md); serve syncs every interval_minutes (60 by default)."),
        QStringLiteral("FILE")};
    QCommandLineOption dryRun{QStringLiteral("dry-run"),
        QStringLiteral("directory-sync: show what would be added, changed and marked as left; change nothing.")};
    QCommandLineOption role{QStringLiteral("role"),
        QStringLiteral("add-admin, set-role: administrator (may change everything; add-admin's default) or auditor "
                       "(reads every page and export, changes nothing)."),
        QStringLiteral("ROLE")};
};

// Where the command's store is: --pg, else --db.
QString storeTarget(const QCommandLineParser& parser, const Options& o)
{
    // --pg wins when it is set; RunCommandLine has already refused --db and --pg together.
    return parser.isSet(o.pg) ? parser.value(o.pg) : parser.value(o.db);
}

StorageKind storeKind(const QCommandLineParser& parser, const Options& o)
{
    // Without --pg, StorageKindOf judges the kind from the --db text, so one option serves both an
    // SQLite file and a PostgreSQL URI.
    return parser.isSet(o.pg) ? StorageKind::Postgres : StorageKindOf(parser.value(o.db));
}

// The command's store, opened; null after saying why it cannot be.
std::unique_ptr<Storage> openStore(const QCommandLineParser& parser, const Options& o, bool mustExist)
{
    // Reading commands do not create an SQLite file that was never there.
    if (mustExist && storeKind(parser, o) == StorageKind::Sqlite && !QFileInfo::exists(parser.value(o.db))) {
        complain(QStringLiteral("%1 does not exist").arg(parser.value(o.db)));
        return nullptr;
    }
    std::unique_ptr<Storage> store = MakeStorage(storeKind(parser, o));
    // A failed open is reported with the store's own lastError and the caller gets null, so each
    // command just returns Failed on null.
    if (!store->open(storeTarget(parser, o))) {
        complain(store->lastError());
        return nullptr;
    }
    return store;
}

// ADDR[:PORT], or a port alone on the loopback address.
std::optional<ListenAddress> parsePortOrAddress(const QString& text, quint16 defaultPort)
{
    bool digits = false;
    const uint port = text.toUInt(&digits);
    if (digits && port <= 65535)
        return ListenAddress{QHostAddress(QHostAddress::LocalHost), quint16(port)};
    return ParseListenAddress(text, defaultPort);
}

QList<QCommandLineOption> allOptions(const Options& o)
{
    // The list registered with the parser; an option left out here is unknown to the parser and
    // makes parse() fail.
    return {o.db, o.pg, o.listen, o.sharePort, o.enrolUnknown, o.idleTimeout, o.minVersion, o.maxConnections, o.http,
        o.updates, o.console, o.consolePlain, o.tlsCert, o.tlsKey, o.metrics, o.httpHost, o.host, o.name, o.lastName,
        o.output, o.passwordStdin, o.printer, o.mono, o.colour, o.from, o.price, o.yes, o.currency, o.format, o.month,
        o.department, o.role, o.directory, o.dryRun};
}

// "serve"'s options read and checked, before anything is opened.
std::optional<ServePlan> readServe(const QCommandLineParser& parser, const Options& o, QString* error)
{
    // Sets *error and yields no plan, so each check below can return on the spot.
    const auto refuse = [error](const QString& why) -> std::optional<ServePlan> {
        *error = why;
        return std::nullopt;
    };
    ServePlan plan;
    ServerOptions& options = plan.server;
    options.handler.enrolUnknown = parser.isSet(o.enrolUnknown);
    options.sharePort = parser.isSet(o.sharePort);
    ListenAddress& where = plan.where;
    where = ListenAddress{QHostAddress(QHostAddress::AnyIPv4), ServerPort};
    if (parser.isSet(o.listen)) {
        const std::optional<ListenAddress> parsed = ParseListenAddress(parser.value(o.listen), ServerPort);
        if (!parsed)
            return refuse(QStringLiteral("--listen %1 is not ADDRESS[:PORT]").arg(parser.value(o.listen)));
        where = *parsed;
    }
    if (parser.isSet(o.idleTimeout)) {
        bool ok = false;
        const double seconds = parser.value(o.idleTimeout).toDouble(&ok);
        // The negated comparison also refuses NaN, which compares false with everything; the cap
        // is one year in seconds.
        if (!ok || !(seconds > 0) || seconds > 86400 * 365)
            return refuse(QStringLiteral("--idle-timeout wants a number of seconds above 0"));
        // Seconds become whole milliseconds, at least 1: 1.5 gives 1500 ms, and 0.0004 rounds to 0
        // and is raised to 1 ms.
        options.idleTimeout = std::chrono::milliseconds(std::max<qint64>(1, std::llround(seconds * 1000)));
    }
    if (parser.isSet(o.minVersion)) {
        const std::optional<int> version = parseVersion(parser.value(o.minVersion));
        if (!version)
            return refuse(QStringLiteral("--min-version wants a version such as 401 or 4.01"));
        options.handler.minVersion = *version;
    }
    if (parser.isSet(o.maxConnections)) {
        bool ok = false;
        // The value is stored before it is checked; a refusal throws away the whole plan, so a bad
        // number is never used.
        options.maxConnections = parser.value(o.maxConnections).toInt(&ok);
        if (!ok || options.maxConnections < 1)
            return refuse(QStringLiteral("--max-connections wants a number above 0"));
    }

    std::optional<ListenAddress>& httpWhere = plan.http;
    // Both options or neither: the HTTP side needs the folder, and the folder alone has no use.
    if (parser.isSet(o.http) != parser.isSet(o.updates))
        return refuse(QStringLiteral("--http and --updates go together"));
    if (parser.isSet(o.http)) {
        httpWhere = ParseListenAddress(parser.value(o.http), DefaultHttpPort);
        if (!httpWhere)
            return refuse(QStringLiteral("--http %1 is not ADDRESS[:PORT]").arg(parser.value(o.http)));
        // The folder must exist now, before anything listens.
        if (!QFileInfo(parser.value(o.updates)).isDir())
            return refuse(QStringLiteral("--updates %1 is not a folder").arg(parser.value(o.updates)));
    }

    std::optional<ListenAddress>& metricsWhere = plan.metrics;
    if (parser.isSet(o.metrics)) {
        metricsWhere = parsePortOrAddress(parser.value(o.metrics), DefaultMetricsPort);
        if (!metricsWhere)
            return refuse(QStringLiteral("--metrics %1 is not ADDR[:PORT] or PORT").arg(parser.value(o.metrics)));
    }

    // This computer's own name is no page's to choose: it is always one.
    QList<QByteArray>& hostNames = plan.hostNames;
    // Host names are kept as lowercased UTF-8, starting with this computer's own name; each
    // --http-host is trimmed and lowercased before the check, so "Print-Room" and "print-room" are
    // one name.
    hostNames = {QHostInfo::localHostName().toLower().toUtf8()};
    for (const QString& name : parser.values(o.httpHost)) {
        const QByteArray given = name.trimmed().toLower().toUtf8();
        // Only letters, digits, hyphens, dots and underscores pass after lowercasing, so a name
        // with a port, a slash or a blank inside is refused.
        const bool clean = !given.isEmpty() && std::all_of(given.begin(), given.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        });
        if (!clean)
            return refuse(QStringLiteral("--http-host %1 is not a host name").arg(name));
        hostNames.append(given);
    }
    std::optional<ListenAddress>& consoleWhere = plan.console;
    // TLS counts as asked for when either file is given; the pairing itself is checked only with
    // --console.
    const bool tls = parser.isSet(o.tlsCert) || parser.isSet(o.tlsKey);
    if (parser.isSet(o.console)) {
        const QString text = parser.value(o.console);
        consoleWhere = parsePortOrAddress(text, DefaultConsolePort);
        if (!consoleWhere)
            return refuse(QStringLiteral("--console %1 is not ADDR[:PORT] or PORT").arg(text));
        if (parser.isSet(o.tlsCert) != parser.isSet(o.tlsKey))
            return refuse(QStringLiteral("--tls-cert and --tls-key go together"));
        // A loopback address, or TLS, passes silently; any other address without TLS needs
        // --console-plain, which then adds a warning that serve prints before starting.
        if (!tls && !consoleWhere->address.isLoopback()) {
            if (!parser.isSet(o.consolePlain))
                return refuse(QStringLiteral("--console %1 is reachable from other computers: give --tls-cert and "
                                             "--tls-key, or --console-plain to send passwords in clear")
                                  .arg(text));
            plan.warnings.append(QStringLiteral("warning: the console on %1 is plain HTTP: passwords and reports cross "
                                                "the network readable by anyone on it")
                                     .arg(FormatListenAddress(consoleWhere->address, consoleWhere->port)));
        }
    } else if (tls || parser.isSet(o.consolePlain)) {
        return refuse(QStringLiteral("--tls-cert, --tls-key and --console-plain go with --console"));
    }
    if (parser.isSet(o.directory)) {
        // Checked now, so that a wrong file stops the start, not the first sync.
        QString why;
        plan.directory = directory::ReadDirectorySettings(parser.value(o.directory), &why);
        // The password file is read only when the settings name a bind DN; here only whether it
        // can be read counts, and its contents are not kept.
        if (!plan.directory
            || (!plan.directory->bindDn.isEmpty() && !directory::ReadPasswordFile(plan.directory->passwordFile, &why)))
            return refuse(QStringLiteral("--directory %1: %2").arg(parser.value(o.directory), why));
    }
    plan.maxConnectionsGiven = parser.isSet(o.maxConnections);
    // The folder is made absolute now, so later use does not depend on the working directory.
    plan.updatesFolder = QFileInfo(parser.value(o.updates)).absoluteFilePath();
    plan.tlsCertificate = parser.value(o.tlsCert);
    plan.tlsKey = parser.value(o.tlsKey);
    return plan;
}

int serve(const QCommandLineParser& parser, const Options& o)
{
    QString why;
    // Options are checked before any signal handler, file limit or store is touched, and a bad one
    // exits with Usage.
    std::optional<ServePlan> read = readServe(parser, o, &why);
    if (!read)
        return complain(why, Usage);
    ServePlan& plan = *read;
    // Warnings go to standard error with code 0; they do not stop the start.
    for (const QString& warning : std::as_const(plan.warnings))
        complain(warning, 0);
    // Before the address is announced: whoever read it may ask us to stop.
    QuitOnTerminationRequest(*QCoreApplication::instance());
    // Without a limit given, hold as many connections as the open files allow.
    const quint64 openFiles = RaiseOpenFileLimit();
    // When RaiseOpenFileLimit gives 0, or --max-connections was given, the plan's limit stays as
    // it is.
    if (openFiles > 0 && !plan.maxConnectionsGiven) {
        plan.server.maxConnections = ConnectionLimitFor(openFiles);
        complain(QStringLiteral("up to %1 connections at once (open-file limit %2; --max-connections sets another)")
                     .arg(plan.server.maxConnections)
                     .arg(openFiles),
            0);
    }
    // mustExist is false: serve creates an SQLite file that is not there yet.
    const std::unique_ptr<Storage> database = openStore(parser, o, false);
    if (!database)
        return Failed;
    // A lock held by the command line is waited for, but the answer must
    // still reach the agent within its 5 s.
    database->setBusyTimeout(2000);
    // The server gets the open store, the plan, and the store's kind and target; its log lines go
    // to standard error as notices.
    RunningServer running(
        *database, plan, storeKind(parser, o), storeTarget(parser, o), [](const QString& line) { complain(line, 0); });
    if (!running.start(&why))
        return complain(why);
    // Addresses are printed only after start() succeeded, each on a line of its own on standard
    // output.
    for (const QString& line : running.addresses())
        say(line);
    // Runs until the event loop is asked to quit, for example by the termination request hooked
    // above; the exit code is then 0.
    QCoreApplication::exec();
    return Done;
}

int addUser(const QCommandLineParser& parser, const Options& o)
{
    // The host is trimmed both here and when stored, so a blank-only --host counts as missing;
    // --name must be given but may be empty.
    if (!parser.isSet(o.host) || parser.value(o.host).trimmed().isEmpty())
        return complain(QStringLiteral("add-user wants --host HOST"), Usage);
    if (!parser.isSet(o.name))
        return complain(QStringLiteral("add-user wants --name NAME"), Usage);
    const std::unique_ptr<Storage> database = openStore(parser, o, false);
    if (!database)
        return Failed;
    User user{-1, parser.value(o.host).trimmed(), parser.value(o.name), parser.value(o.lastName)};
    const audit::AuditEntry entry
        = audit::NewEntry(audit::CommandLineActor, {}, QStringLiteral("person.add"), user.host);
    // The change fills after with the person as JSON and stores the user; a Duplicate from addUser
    // leaves no audit entry, since Audited appends only on Ok.
    switch (audit::Audited(*database, entry, QDateTime::currentDateTimeUtc(), [&](audit::AuditEntry& e) {
        e.after = audit::PersonText(user);
        return database->addUser(user);
    })) {
    case Storage::Status::Ok:
        // Prints user.id as addUser left it.
        say(QString::number(user.id));
        return Done;
    // A second user for the same computer is refused; the existing one is looked up so the message
    // can name it.
    case Storage::Status::Duplicate: {
        User existing;
        database->findUserByHost(user.host, existing);
        return complain(QStringLiteral("the computer %1 already has user %2 (%3 %4)")
                            .arg(existing.host)
                            .arg(existing.id)
                            .arg(existing.name, existing.lastName));
    }
    default:
        return complain(database->lastError());
    }
}

// The password an administrator gets: read from the standard input, or
// made up (and then printed by the caller). Empty with a complaint said.
std::optional<QString> takePassword(const QCommandLineParser& parser, const Options& o, bool& madeUp, int& code)
{
    // Without --password-stdin a password is generated, and madeUp tells the caller to print it;
    // an empty result from GeneratePassword means none could be made.
    madeUp = !parser.isSet(o.passwordStdin);
    if (madeUp) {
        const QString password = GeneratePassword();
        if (password.isEmpty()) {
            code = complain(QStringLiteral("cannot make up a password: libsodium does not work here"));
            return std::nullopt;
        }
        return password;
    }
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        code = complain(QStringLiteral("cannot read the standard input"));
        return std::nullopt;
    }
    // Only the first line is read, at most 4096 bytes, so a password piped from a file of several
    // lines takes only its first.
    QByteArray line = input.readLine(4096);
    // Trailing CR and LF are stripped in any number, so "secret\r\n" and "secret\n" give the same
    // password; blanks are kept.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    const QString password = QString::fromUtf8(line);
    // The length counts the QString's UTF-16 code units, and code carries Usage back to the caller
    // when the password is too short.
    if (password.size() < MinimumPasswordLength) {
        code = complain(
            QStringLiteral("the password must have at least %1 characters").arg(MinimumPasswordLength), Usage);
        return std::nullopt;
    }
    return password;
}

// An administrator's name: something to type, on one line.
int addOrResetAdmin(const QCommandLineParser& parser, const Options& o, bool adding)
{
    const QString command = adding ? QStringLiteral("add-admin") : QStringLiteral("set-password");
    if (!parser.isSet(o.name))
        return complain(QStringLiteral("%1 wants --name NAME").arg(command), Usage);
    const QString name = parser.value(o.name);
    // The name is checked first, so a bad one fails before a password is asked for or the store is
    // opened.
    if (!ValidAccountName(name))
        return complain(QStringLiteral("an administrator's name has 1 to 64 characters, no control characters and no "
                                       "blanks at either end"),
            Usage);
    // Only a --role that was given must parse; when role is empty, adding falls back to
    // Administrator below.
    const std::optional<AdminRole> role = AdminRoleFrom(parser.value(o.role));
    if (parser.isSet(o.role) && !role)
        return complain(QStringLiteral("--role is administrator or auditor"), Usage);
    bool madeUp = false;
    int code = Done;
    const std::optional<QString> password = takePassword(parser, o, madeUp, code);
    if (!password)
        return code;
    // The password is hashed before the store is opened, so a hashing failure, shown by an empty
    // hash, leaves the store untouched.
    const QByteArray hash = HashPassword(*password);
    if (hash.isEmpty())
        return complain(QStringLiteral("cannot hash the password (libsodium failed)"));
    const std::unique_ptr<Storage> database = openStore(parser, o, false);
    if (!database)
        return Failed;
    // One instant serves the audit entry and, without milliseconds, the account's stored times.
    const QDateTime at = QDateTime::currentDateTimeUtc();
    const QString now = at.toString(Qt::ISODate);
    const audit::AuditEntry entry = audit::NewEntry(
        audit::CommandLineActor, {}, adding ? QStringLiteral("account.add") : QStringLiteral("account.password"), name);
    // Only the role goes into the entry's after; neither the password nor its hash reaches the
    // audit log, and set-password leaves before and after empty.
    const Storage::Status status = audit::Audited(*database, entry, at, [&](audit::AuditEntry& e) {
        if (!adding)
            return database->setAdminPassword(name, hash, now);
        Admin admin{-1, name, hash, now, now, role.value_or(AdminRole::Administrator)};
        e.after = AdminRoleName(admin.role);
        return database->addAdmin(admin);
    });
    switch (status) {
    case Storage::Status::Ok:
        say(adding ? QStringLiteral("%1 %2 added").arg(AdminRoleName(role.value_or(AdminRole::Administrator)), name)
                   : QStringLiteral("password of administrator %1 set").arg(name));
        // A generated password is shown once, after it was stored; a piped one is never echoed.
        if (madeUp)
            say(QStringLiteral("password: %1").arg(*password));
        return Done;
    case Storage::Status::Duplicate:
        return complain(
            QStringLiteral("there is an administrator %1 already (set-password changes the password)").arg(name));
    case Storage::Status::NotFound:
        return complain(QStringLiteral("there is no administrator %1 (add-admin adds one)").arg(name));
    default:
        return complain(database->lastError());
    }
}

int addAdmin(const QCommandLineParser& parser, const Options& o)
{
    return addOrResetAdmin(parser, o, true);
}

int setPassword(const QCommandLineParser& parser, const Options& o)
{
    return addOrResetAdmin(parser, o, false);
}

// set-role and remove-admin: the last administrator stays one.
int changeAdmin(const QCommandLineParser& parser, const Options& o, bool removing)
{
    const QString command = removing ? QStringLiteral("remove-admin") : QStringLiteral("set-role");
    if (!parser.isSet(o.name))
        return complain(QStringLiteral("%1 wants --name NAME").arg(command), Usage);
    const std::optional<AdminRole> role = AdminRoleFrom(parser.value(o.role));
    if (!removing && !role)
        return complain(QStringLiteral("set-role wants --role administrator or --role auditor"), Usage);
    // mustExist is true: a missing SQLite file is reported instead of being created empty.
    const std::unique_ptr<Storage> database = openStore(parser, o, true);
    if (!database)
        return Failed;
    const QString name = parser.value(o.name);
    const audit::AuditEntry entry = audit::NewEntry(audit::CommandLineActor, {},
        removing ? QStringLiteral("account.remove") : QStringLiteral("account.role"), name);
    const Storage::Status status
        = audit::Audited(*database, entry, QDateTime::currentDateTimeUtc(), [&](audit::AuditEntry& e) {
              // The account is read inside the transaction, so subject and before come from the
              // stored record, and a missing account returns NotFound with nothing appended.
              Admin was;
              if (const Storage::Status found = database->findAdmin(name, was); found != Storage::Status::Ok)
                  return found;
              e.subject = was.name;
              e.before = AdminRoleName(was.role);
              // Removing leaves after empty; a role change records both roles.
              if (removing)
                  return database->removeAdmin(name);
              e.after = AdminRoleName(*role);
              return database->setAdminRole(name, *role);
          });
    switch (status) {
    case Storage::Status::Ok:
        say(removing ? QStringLiteral("%1 removed").arg(name)
                     : QStringLiteral("%1 is now %2").arg(name, AdminRoleName(*role)));
        return Done;
    case Storage::Status::NotFound:
        return complain(QStringLiteral("there is no account %1").arg(name));
    // This command reports InUse as the account being the last administrator.
    case Storage::Status::InUse:
        return complain(QStringLiteral("%1 is the last administrator: make another one administrator first").arg(name));
    default:
        return complain(database->lastError());
    }
}

// The audit log's chain, checked from its first entry.
int auditCheck(const QCommandLineParser& parser, const Options& o)
{
    const std::unique_ptr<Storage> database = openStore(parser, o, true);
    if (!database)
        return Failed;
    audit::ChainCheck check;
    // The whole log is read; a store error is reported apart from a broken chain.
    if (audit::CheckAuditChain(*database, check) != Storage::Status::Ok)
        return complain(database->lastError());
    // A broken chain exits 1 and names the first entry whose hash did not follow, together with
    // the number of entries read.
    if (!check.intact())
        return complain(QStringLiteral("the audit log's chain breaks at entry %1 of %2: that entry, or one before it, "
                                       "was altered or removed outside the server")
                            .arg(check.brokenAt)
                            .arg(check.entries));
    // An empty log has no head and prints "(none)"; otherwise the last hash is printed, so it can
    // be noted and compared later.
    say(QStringLiteral("%1 entries, the chain holds; last hash %2")
            .arg(check.entries)
            .arg(check.head.isEmpty() ? QStringLiteral("(none)") : check.head));
    return Done;
}

// The store's people made to follow the directory, now.
int directorySync(const QCommandLineParser& parser, const Options& o)
{
    if (!parser.isSet(o.directory))
        return complain(QStringLiteral("directory-sync wants --directory FILE"), Usage);
    QString why;
    // The settings are read before the store is opened; on failure why holds the reason.
    const std::optional<directory::DirectorySettings> settings
        = directory::ReadDirectorySettings(parser.value(o.directory), &why);
    if (!settings)
        return complain(why);
    const std::unique_ptr<Storage> database = openStore(parser, o, false);
    if (!database)
        return Failed;
    const bool dryRun = parser.isSet(o.dryRun);
    directory::SyncOutcome outcome;
    // The actor is the command line, with no address, and the request carries the directory's URI
    // and the current time.
    const directory::SyncRequest request{audit::CommandLineActor, {}, settings->uri, QDateTime::currentDateTimeUtc()};
    // On failure nothing was changed and the reason is printed; a dry run goes through the same
    // call and changes nothing.
    if (!directory::SyncFromDirectory(*database, *settings, request,
            dryRun ? directory::SyncMode::DryRun : directory::SyncMode::Apply, outcome, &why))
        return complain(QStringLiteral("the directory sync changed nothing: %1").arg(why));
    if (dryRun) {
        say(QStringLiteral("A dry run, nothing changed. It would do: %1").arg(outcome.counts()));
        // Each detail line passes through cell, so a directory value cannot carry control
        // characters onto the terminal.
        for (const QString& line : outcome.details().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            say(cell(line));
    } else if (outcome.changesNothing()) {
        say(QStringLiteral("Nothing to change: %1").arg(outcome.counts()));
    } else {
        say(QStringLiteral("Synced: %1 (every change is in the audit log's entry)").arg(outcome.counts()));
    }
    return Done;
}

// set-role and remove-admin share changeAdmin, steered by its flag.
int setRole(const QCommandLineParser& parser, const Options& o)
{
    return changeAdmin(parser, o, false);
}

int removeAdmin(const QCommandLineParser& parser, const Options& o)
{
    return changeAdmin(parser, o, true);
}

int listUsers(const QCommandLineParser& parser, const Options& o)
{
    const std::unique_ptr<Storage> database = openStore(parser, o, true);
    if (!database)
        return Failed;
    QList<User> users;
    if (database->users(users) != Storage::Status::Ok)
        return complain(database->lastError());
    // A header row, then one tab-separated row per user, each text passed through cell so a tab or
    // newline in a name keeps the columns aligned.
    say(QStringLiteral("IDUser\tHost\tName\tLastName"));
    for (const User& user : users)
        say(QStringLiteral("%1\t%2\t%3\t%4").arg(user.id).arg(cell(user.host), cell(user.name), cell(user.lastName)));
    return Done;
}

// `csv` to the standard output, or to --output replaced atomically.
int writeOutput(const QCommandLineParser& parser, const Options& o, const QByteArray& csv)
{
    // Without --output the bytes go to standard output unchanged.
    if (!parser.isSet(o.output)) {
        write(stdout, csv);
        return Done;
    }
    // QSaveFile writes to a temporary file and moves it over the target only on commit(), so a
    // failed or short write leaves an existing file as it was.
    QSaveFile file(parser.value(o.output));
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size() || !file.commit())
        return complain(QStringLiteral("cannot write %1: %2").arg(parser.value(o.output), file.errorString()));
    return Done;
}

int setPrice(const QCommandLineParser& parser, const Options& o)
{
    // Exactly one kind is allowed: both flags, or neither, fail the same test.
    if (parser.isSet(o.mono) == parser.isSet(o.colour))
        return complain(QStringLiteral("set-price wants --mono or --colour"), Usage);
    const QString from = accounting::DayStart(parser.value(o.from));
    // An empty result from DayStart, for a missing or unreadable --from, is refused.
    if (from.isEmpty())
        return complain(QStringLiteral("set-price wants --from YYYY-MM-DD"), Usage);
    const std::unique_ptr<Storage> database = openStore(parser, o, false);
    if (!database)
        return Failed;
    QString currency;
    // The site's currency is read first, because how many decimals --price may have depends on it.
    if (accounting::Currency(*database, currency) != Storage::Status::Ok)
        return complain(database->lastError());
    const std::optional<qint64> amount = accounting::ParseAmount(parser.value(o.price), currency);
    if (!amount)
        return complain(QStringLiteral("--price wants an amount in %1 of at most %2 decimals, such as %3")
                            .arg(currency)
                            .arg(accounting::MinorUnitDigits(currency))
                            .arg(accounting::FormatAmount(5, currency)),
            Usage);
    // An empty --printer after trimming makes the default price, the one for every printer without
    // its own.
    const accounting::Price price{parser.value(o.printer).trimmed(), parser.isSet(o.colour), from, *amount};
    // A price from a past day costs the reports since anew: said first.
    qint64 reached = 0;
    // ReportsPricedBy counts the stored reports this price would cover; any count above 0 needs
    // --yes, since their cost changes.
    if (accounting::ReportsPricedBy(*database, price, reached) != Storage::Status::Ok)
        return complain(database->lastError());
    if (reached > 0 && !parser.isSet(o.yes))
        return complain(QStringLiteral("this price holds for %1 reports stored since %2, which would cost it "
                                       "instead of what they cost now; give --yes to set it")
                            .arg(reached)
                            .arg(parser.value(o.from)));
    const audit::AuditEntry entry = audit::NewEntry(audit::CommandLineActor, {}, QStringLiteral("price.set"));
    // The entry has no subject here; AuditedSetPrice gets it with the currency, this computer's
    // time zone and the time.
    if (accounting::AuditedSetPrice(
            *database, price, currency, QTimeZone::systemTimeZone(), entry, QDateTime::currentDateTimeUtc())
        != Storage::Status::Ok)
        return complain(database->lastError());
    say(QStringLiteral("set; %1 stored reports cost it").arg(reached));
    return Done;
}

int listPrices(const QCommandLineParser& parser, const Options& o)
{
    const std::unique_ptr<Storage> database = openStore(parser, o, true);
    if (!database)
        return Failed;
    QString currency;
    QList<accounting::Price> prices;
    if (accounting::Currency(*database, currency) != Storage::Status::Ok
        || accounting::Prices(*database, prices) != Storage::Status::Ok)
        return complain(database->lastError());
    say(QStringLiteral("Printer\tKind\tFrom\tPrice"));
    for (const accounting::Price& price : prices) {
        // validFrom is read as an ISO instant and shown as the day it falls on in this computer's
        // time zone.
        const QDate day = QDateTime::fromString(price.validFrom, Qt::ISODateWithMs).toLocalTime().date();
        say(QStringLiteral("%1\t%2\t%3\t%4 %5")
                .arg(price.printer.isEmpty() ? QStringLiteral("(every other)") : cell(price.printer),
                    price.color ? QStringLiteral("colour") : QStringLiteral("mono"), day.toString(Qt::ISODate),
                    accounting::FormatAmount(price.minorUnits, currency), currency));
    }
    return Done;
}

int setCurrency(const QCommandLineParser& parser, const Options& o)
{
    // The code is trimmed but not uppercased here; the comparison and the audit entry use it
    // uppercased.
    const QString code = parser.value(o.currency).trimmed();
    if (!accounting::IsCurrencyCode(code))
        return complain(QStringLiteral("set-currency wants --currency CODE, three letters (EUR)"), Usage);
    const std::unique_ptr<Storage> database = openStore(parser, o, false);
    if (!database)
        return Failed;
    QString current;
    if (accounting::Currency(*database, current) != Storage::Status::Ok)
        return complain(database->lastError());
    // The same currency again is no change, and no entry.
    if (code.toUpper() == current)
        return Done;
    // Prices are kept in minor units: 500 cents are not 500 yen.
    QList<accounting::Price> prices;
    if (accounting::Prices(*database, prices) != Storage::Status::Ok)
        return complain(database->lastError());
    // Prices are kept in minor units, so while any exist a switch is allowed only between
    // currencies with the same number of minor-unit digits: a stored 5 means 0.05 with two digits
    // but 5 with none.
    if (!prices.isEmpty() && accounting::MinorUnitDigits(current) != accounting::MinorUnitDigits(code))
        return complain(QStringLiteral("%1 and %2 have minor units of different sizes: prices are set in %1 already")
                            .arg(current, code.toUpper()));
    const audit::AuditEntry entry
        = audit::NewEntry(audit::CommandLineActor, {}, QStringLiteral("currency.set"), QStringLiteral("currency"));
    if (audit::Audited(*database, entry, QDateTime::currentDateTimeUtc(),
            [&](audit::AuditEntry& e) {
                e.before = current;
                e.after = code.toUpper();
                return accounting::SetCurrency(*database, code);
            })
        != Storage::Status::Ok)
        return complain(database->lastError());
    return Done;
}

int statement(const QCommandLineParser& parser, const Options& o)
{
    const QString month = parser.value(o.month);
    // Exactly seven characters that form a valid first day once "-01" is added; month 13, or a
    // full day, fails.
    if (month.size() != 7 || !QDate::fromString(month + QStringLiteral("-01"), Qt::ISODate).isValid())
        return complain(QStringLiteral("statement wants --month YYYY-MM"), Usage);
    const QString format = parser.value(o.format);
    if (format != QLatin1String("csv") && format != QLatin1String("pdf"))
        return complain(QStringLiteral("statement wants --format csv or --format pdf"), Usage);
    const std::unique_ptr<Storage> database = openStore(parser, o, true);
    if (!database)
        return Failed;
    // --department and --host each narrow the statement; an unknown name exits 1 with its own
    // message, and other store errors with lastError.
    std::optional<qint64> departmentId;
    if (parser.isSet(o.department)) {
        accounting::Department found;
        switch (accounting::FindDepartment(*database, parser.value(o.department), found)) {
        case Storage::Status::Ok:
            departmentId = found.id;
            break;
        case Storage::Status::NotFound:
            return complain(QStringLiteral("no department is named %1").arg(parser.value(o.department)));
        default:
            return complain(database->lastError());
        }
    }
    // One person: the one billed for the computer's jobs now.
    std::optional<qint64> personId;
    QString personName;
    if (parser.isSet(o.host)) {
        User user;
        switch (database->findUserByHost(parser.value(o.host), user)) {
        case Storage::Status::Ok:
            personId = user.id;
            // The person's name is kept for the PDF heading only.
            personName = FullName(user.name, user.lastName);
            break;
        case Storage::Status::NotFound:
            return complain(QStringLiteral("no person works on a computer named %1").arg(parser.value(o.host)));
        default:
            return complain(database->lastError());
        }
    }
    QString currency;
    QList<accounting::StatementLine> lines;
    // The currency and the lines are read one after the other; if either fails, the store's error
    // is reported.
    if (accounting::Currency(*database, currency) != Storage::Status::Ok
        || accounting::MonthStatement(*database, month, accounting::StatementOf{departmentId, personId}, lines)
            != Storage::Status::Ok)
        return complain(database->lastError());
    // CSV is the default; any other format reaching here is pdf.
    if (format == QLatin1String("csv"))
        return writeOutput(parser, o, accounting::StatementCsv(lines, currency));
    QString why;
    // The heading takes the month, the department text and the person's name, the currency, and
    // the time of making in this computer's zone; if rendering fails, why holds the reason.
    const std::optional<QByteArray> document = accounting::StatementPdf(
        accounting::MonthHeading(month, accounting::StatementScope(parser.value(o.department), personName), currency,
            QDateTime::currentDateTime(), QTimeZone::systemTimeZone()),
        lines, &why);
    if (!document)
        return complain(QStringLiteral("cannot make the PDF: %1").arg(why));
    return writeOutput(parser, o, *document);
}

// Every stored report of an existing database; an exit code when it fails.
int loadReports(const QCommandLineParser& parser, const Options& o, QList<StoredReport>& reports)
{
    // Returns 0 on success and an exit code otherwise, so callers can write if (const int failed =
    // loadReports(...)).
    const std::unique_ptr<Storage> database = openStore(parser, o, true);
    if (!database)
        return Failed;
    if (database->reports(reports) != Storage::Status::Ok)
        return complain(database->lastError());
    return Done;
}

int listReports(const QCommandLineParser& parser, const Options& o)
{
    QList<StoredReport> reports;
    if (const int failed = loadReports(parser, o, reports))
        return failed;
    // The column names are printed as they stand; each text cell passes through cell.
    say(QStringLiteral("ID\tReceived\tIDUser\tUser\tHost\tPrinter\tJobID\tPages\tColorPrinting\tDocument\tDataInizio\t"
                       "OraInizio"));
    for (const StoredReport& r : reports) {
        // The user's full name is joined with a blank and trimmed, so a missing last name leaves
        // no trailing blank; color prints True or False.
        const QStringList cells = {QString::number(r.id), r.received, QString::number(r.userId),
            cell(r.userName + QLatin1Char(' ') + r.userLastName).trimmed(), cell(r.host), cell(r.printer),
            QString::number(r.jobId), QString::number(r.pages),
            r.color ? QStringLiteral("True") : QStringLiteral("False"), cell(r.document), cell(r.startDate),
            cell(r.startTime)};
        say(cells.join(QLatin1Char('\t')));
    }
    return Done;
}

int exportCsv(const QCommandLineParser& parser, const Options& o)
{
    QList<StoredReport> reports;
    if (const int failed = loadReports(parser, o, reports))
        return failed;
    // ReportsCsv renders every report, and writeOutput sends the result to standard output or to
    // --output.
    return writeOutput(parser, o, ReportsCsv(reports));
}

} // namespace

int RunCommandLine(const QStringList& arguments)
{
    Options o;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Corvessa reference server: maps computers to users and stores the agents' job reports.\n\n"
        "Commands:\n"
        "  serve --db FILE|URI [--listen ADDR[:PORT]] [--share-port] [--enrol-unknown]\n"
        "        [--idle-timeout SECONDS] [--min-version N] [--max-connections N]\n"
        "        [--http ADDR[:PORT] --updates DIR]\n"
        "        [--console ADDR[:PORT]|PORT [--tls-cert FILE --tls-key FILE] [--console-plain]]\n"
        "        [--metrics ADDR[:PORT]|PORT] [--http-host NAME]... [--directory FILE]\n"
        "  add-user --db FILE|URI --host HOST --name NAME [--last-name LAST]   (prints the new IDUser)\n"
        "  add-admin --db FILE|URI --name NAME [--password-stdin] [--role administrator|auditor]\n"
        "        (prints a new password unless given)\n"
        "  set-password --db FILE|URI --name NAME [--password-stdin]\n"
        "  set-role --db FILE|URI --name NAME --role administrator|auditor\n"
        "  remove-admin --db FILE|URI --name NAME\n"
        "  audit-check --db FILE|URI   (checks the audit log's chain; prints its last hash)\n"
        "  directory-sync --db FILE|URI --directory FILE [--dry-run]\n"
        "  list-users --db FILE|URI\n"
        "  list-reports --db FILE|URI\n"
        "  export-csv --db FILE|URI [--output FILE]\n"
        "  set-price --db FILE|URI (--mono|--colour) --from YYYY-MM-DD --price AMOUNT [--printer NAME] [--yes]\n"
        "  list-prices --db FILE|URI\n"
        "  set-currency --db FILE|URI --currency CODE\n"
        "  statement --db FILE|URI --month YYYY-MM [--department NAME | --host HOST] [--format csv|pdf] [--output "
        "FILE]\n"
        "Every command takes --pg CONNINFO in place of --db."));
    parser.addPositionalArgument(QStringLiteral("command"),
        QStringLiteral("serve, add-user, add-admin, set-password, set-role, remove-admin, audit-check, directory-sync, "
                       "list-users, list-reports, export-csv, set-price, list-prices, set-currency or statement."));
    // Help and version are checked right after parsing, before a command is required, so --help
    // alone prints the help and exits 0.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions(allOptions(o));
    // parse() fails on an unknown option or a missing value, which is reported as a Usage error.
    if (!parser.parse(arguments))
        return complain(parser.errorText(), Usage);
    if (parser.isSet(help)) {
        write(stdout, parser.helpText().toUtf8());
        return Done;
    }
    if (parser.isSet(version)) {
        say(QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion());
        return Done;
    }
    const QStringList positional = parser.positionalArguments();
    // Exactly one positional argument, the command, is required; none or several is a Usage error.
    if (positional.size() != 1)
        return complain(
            QStringLiteral("give one command: serve, add-user, add-admin, set-password, set-role, "
                           "remove-admin, audit-check, directory-sync, list-users, list-reports, export-csv, "
                           "set-price, list-prices, set-currency or statement (--help tells more)"),
            Usage);
    const QString& command = positional.front();

    // A command's name, its function, and the options it accepts besides --db and --pg; the
    // pointers point into o, which outlives the loop.
    struct Command {
        const char* name;
        int (*run)(const QCommandLineParser&, const Options&);
        QList<const QCommandLineOption*> allowed;
    };
    const Command commands[] = {
        {"serve", serve,
            {&o.listen, &o.sharePort, &o.enrolUnknown, &o.idleTimeout, &o.minVersion, &o.maxConnections, &o.http,
                &o.updates, &o.console, &o.consolePlain, &o.tlsCert, &o.tlsKey, &o.metrics, &o.httpHost, &o.directory}},
        {"add-user", addUser, {&o.host, &o.name, &o.lastName}},
        {"add-admin", addAdmin, {&o.name, &o.passwordStdin, &o.role}},
        {"set-role", setRole, {&o.name, &o.role}},
        {"remove-admin", removeAdmin, {&o.name}},
        {"audit-check", auditCheck, {}},
        {"directory-sync", directorySync, {&o.directory, &o.dryRun}},
        {"set-password", setPassword, {&o.name, &o.passwordStdin}},
        {"list-users", listUsers, {}},
        {"list-reports", listReports, {}},
        {"export-csv", exportCsv, {&o.output}},
        {"set-price", setPrice, {&o.printer, &o.mono, &o.colour, &o.from, &o.price, &o.yes}},
        {"list-prices", listPrices, {}},
        {"set-currency", setCurrency, {&o.currency}},
        {"statement", statement, {&o.month, &o.department, &o.host, &o.format, &o.output}},
    };
    for (const Command& c : commands) {
        if (command != QLatin1String(c.name))
            continue;
        // Every option given must be --db, --pg or one of the command's own, so add-user --month
        // fails here instead of being ignored.
        for (const QString& given : parser.optionNames()) {
            bool known = given == o.db.names().front() || given == o.pg.names().front();
            for (const QCommandLineOption* option : c.allowed)
                known = known || option->names().contains(given);
            if (!known)
                return complain(QStringLiteral("--%1 is not an option of %2").arg(given, command), Usage);
        }
        // Store options are checked only once the command is known, so an unknown command is
        // reported as such first.
        if (parser.isSet(o.db) && parser.isSet(o.pg))
            return complain(QStringLiteral("give --db or --pg, not both"), Usage);
        // An empty --pg, or a missing or empty --db, is refused before the command runs.
        if (parser.isSet(o.pg) ? parser.value(o.pg).isEmpty() : (!parser.isSet(o.db) || parser.value(o.db).isEmpty()))
            return complain(QStringLiteral("%1 wants --db FILE").arg(command), Usage);
        return c.run(parser, o);
    }
    // No row matched the command's name.
    return complain(QStringLiteral("unknown command %1 (--help tells more)").arg(command), Usage);
}

// Runs serve's checks on an argument list alone: positional arguments are not looked at, and
// --help and --version are not registered here, so they fail the parse.
std::optional<ServePlan> ReadServeOptions(const QStringList& arguments, QString* error)
{
    const Options o;
    QCommandLineParser parser;
    parser.addOptions(allOptions(o));
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    return readServe(parser, o, error);
}

} // namespace corvessa::server
