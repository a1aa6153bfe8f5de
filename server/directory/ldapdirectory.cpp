/*
 * Reads people and, optionally, computers from an LDAP server over TLS, and reads the INI settings
 * and password file that drive the read. ReadLdapDirectory opens a handle with Connect, which
 * refuses any address that would travel in clear, and binds with the password. It then runs
 * SearchPaged once for people under the base, and once more for computers when a computer base is
 * set. Each search hands every entry to a lambda that builds values with FirstValue and DnOf. The
 * handle and each page's result are owned by unique_ptrs, so every early return unbinds and frees
 * them, and the listing is filled only after every search succeeded.
 */
#include "server/directory/ldapdirectory.h"

#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>

#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvessa::server::directory {
namespace {

// The library's fixed text for a result code, used where no handle-specific detail exists, as
// after a failed initialize or page control.
QString LdapText(int code)
{
    return QString::fromUtf8(ldap_err2string(code));
}

// What the library knows beyond the code: the TLS library's reason, mostly.
QString Diagnostic(LDAP* ld)
{
    // The option hands back a copy that must go to ldap_memfree; a failed call or a null message
    // gives an empty string, so Failure falls back to the code's text alone.
    char* message = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) != LDAP_OPT_SUCCESS || !message)
        return {};
    QString text = QString::fromUtf8(message).trimmed();
    ldap_memfree(message);
    // What the library says when it knows nothing more.
    return text == QLatin1String("(unknown error code)") ? QString() : text;
}

// A code whose text is X with a diagnostic Y gives "X (Y)"; with no diagnostic, just X.
QString Failure(LDAP* ld, int code)
{
    const QString diagnostic = Diagnostic(ld);
    return diagnostic.isEmpty() ? LdapText(code) : QStringLiteral("%1 (%2)").arg(LdapText(code), diagnostic);
}

// Deleter that unbinds and frees the handle whenever a Connection goes out of scope, including on
// each early return in Connect and ReadLdapDirectory.
struct Unbind {
    void operator()(LDAP* ld) const
    {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};
using Connection = std::unique_ptr<LDAP, Unbind>;

// Deleter for a search result, so each page's message is freed even when SearchPaged returns
// midway through it.
struct FreeMessage {
    void operator()(LDAPMessage* message) const
    {
        ldap_msgfree(message);
    }
};
using Message = std::unique_ptr<LDAPMessage, FreeMessage>;

// Stores the reason and returns false, so callers can write `return Refuse(why, ...)`; `why` must
// not be null.
bool Refuse(QString* why, const QString& text)
{
    *why = text;
    return false;
}

// An attribute's first value, cut to a sane length.
QString FirstValue(LDAP* ld, LDAPMessage* entry, const QString& attribute)
{
    // An empty attribute name, such as a computer user attribute left blank, is never asked for
    // and gives an empty value.
    if (attribute.isEmpty())
        return {};
    // Values are read as raw bytes and decoded as UTF-8; only the first value of a multi-valued
    // attribute is kept.
    berval** values = ldap_get_values_len(ld, entry, attribute.toUtf8().constData());
    if (!values)
        return {};
    QString value;
    if (values[0])
        value = QString::fromUtf8(values[0]->bv_val, qsizetype(values[0]->bv_len)).left(MaxDirectoryValue).trimmed();
    ldap_value_free_len(values);
    return value;
}

// The entry's distinguished name, or an empty string when the library gives none.
QString DnOf(LDAP* ld, LDAPMessage* entry)
{
    char* dn = ldap_get_dn(ld, entry);
    if (!dn)
        return {};
    QString text = QString::fromUtf8(dn);
    ldap_memfree(dn);
    return text;
}

Connection Connect(const DirectorySettings& settings, QString* why)
{
    const QUrl url(settings.uri);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("ldaps") && !(scheme == QLatin1String("ldap") && settings.startTls)) {
        Refuse(why,
            QStringLiteral("the directory's address must be ldaps://, or ldap:// with StartTLS: \"%1\"")
                .arg(settings.uri));
        return {};
    }
    LDAP* raw = nullptr;
    // Only parses the URI; reachability and certificate problems show up later, at StartTLS or at
    // the bind.
    int rc = ldap_initialize(&raw, settings.uri.toUtf8().constData());
    if (rc != LDAP_SUCCESS || !raw) {
        Refuse(why, QStringLiteral("cannot use the directory's address \"%1\": %2").arg(settings.uri, LdapText(rc)));
        return {};
    }
    // From here the handle is owned, so each later return unbinds it.
    Connection ld(raw);
    const int version = LDAP_VERSION3;
    // Version 3 is set before any operation: StartTLS is a version 3 extended operation and the
    // paged-results control is a version 3 control.
    ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Referrals are not chased, so searches stay on the one server the URI names.
    ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // One timeout serves both connecting (the network timeout) and each synchronous operation.
    timeval timeout{settings.timeoutSeconds, 0};
    ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(raw, LDAP_OPT_TIMEOUT, &timeout);
    // The server's certificate must be trusted, whatever ldap.conf says.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!settings.caFile.isEmpty())
        ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, QFile::encodeName(settings.caFile).constData());
    // A new client context (0) is created so that the certificate demand and CA file set above
    // take effect on this handle.
    const int server = 0;
    ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &server);
    // With StartTLS the channel is upgraded before Bind runs, so the password never goes over an
    // unencrypted channel.
    if (settings.startTls && (rc = ldap_start_tls_s(raw, nullptr, nullptr)) != LDAP_SUCCESS) {
        Refuse(why,
            QStringLiteral("StartTLS with %1 failed, or its certificate is not trusted: %2")
                .arg(settings.uri, Failure(raw, rc)));
        return {};
    }
    return ld;
}

// berval takes a non-const pointer, so a copy of the password is handed over. Three failure kinds
// get three messages: refused credentials, an unreachable server or untrusted certificate, and
// anything else.
bool Bind(LDAP* ld, const DirectorySettings& settings, const QByteArray& password, QString* why)
{
    QByteArray secret = password;
    berval credentials{ber_len_t(secret.size()), secret.data()};
    const int rc = ldap_sasl_bind_s(
        ld, settings.bindDn.toUtf8().constData(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    if (rc == LDAP_SUCCESS)
        return true;
    if (rc == LDAP_INVALID_CREDENTIALS)
        return Refuse(
            why, QStringLiteral("the directory refused the bind DN or its password (\"%1\")").arg(settings.bindDn));
    // A failed TLS handshake surfaces under these codes too, so the message names both causes.
    if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR)
        return Refuse(why,
            QStringLiteral("cannot reach the directory at %1, or its certificate is not trusted: %2")
                .arg(settings.uri, Failure(ld, rc)));
    return Refuse(why, QStringLiteral("cannot bind to the directory at %1: %2").arg(settings.uri, Failure(ld, rc)));
}

// Every entry under `base` that matches `filter`, page by page; `take` gets
// each entry.
template <typename Take>
bool SearchPaged(LDAP* ld, const DirectorySettings& settings, const QString& base, const QString& filter,
    const QStringList& attributes, Take take, QString* why)
{
    // Empty attribute names are dropped; `attributeList` points into `names`, which must therefore
    // outlive the search.
    QList<QByteArray> names;
    for (const QString& attribute : attributes)
        if (!attribute.isEmpty())
            names.append(attribute.toUtf8());
    std::vector<char*> attributeList;
    for (QByteArray& name : names)
        attributeList.push_back(name.data());
    // The attribute list ends in a null pointer, as the library expects.
    attributeList.push_back(nullptr);
    const QByteArray baseText = base.toUtf8();
    const QByteArray filterText = filter.toUtf8();
    timeval timeout{settings.timeoutSeconds, 0};
    // The previous page's cookie; null asks for the first page.
    berval* cookie = nullptr;
    qsizetype entries = 0;
    bool more = true;
    while (more) {
        LDAPControl* page = nullptr;
        // Each page carries a critical (1) paged-results control with the previous cookie, so a
        // server that cannot page fails the search instead of answering unpaged. The control has
        // encoded the cookie, so it is freed at once.
        int rc = ldap_create_page_control(ld, ber_int_t(settings.pageSize), cookie, 1, &page);
        ber_bvfree(cookie);
        cookie = nullptr;
        if (rc != LDAP_SUCCESS)
            return Refuse(why, QStringLiteral("cannot ask the directory for pages: %1").arg(LdapText(rc)));
        LDAPControl* controls[] = {page, nullptr};
        LDAPMessage* raw = nullptr;
        rc = ldap_search_ext_s(ld, baseText.constData(), LDAP_SCOPE_SUBTREE, filterText.constData(),
            attributeList.data(), 0, controls, nullptr, &timeout, 0, &raw);
        // The control is freed whether or not the search worked, and `result` owns the message, so
        // every return below frees it.
        ldap_control_free(page);
        const Message result(raw);
        if (rc != LDAP_SUCCESS)
            return Refuse(
                why, QStringLiteral("the directory's search under \"%1\" failed: %2").arg(base, Failure(ld, rc)));
        for (LDAPMessage* entry = ldap_first_entry(ld, raw); entry; entry = ldap_next_entry(ld, entry)) {
            // The count runs across all pages of this search; entry 1,000,001 aborts the whole
            // read rather than keeping a cut list.
            if (++entries > MaxDirectoryEntries)
                return Refuse(why,
                    QStringLiteral("the directory holds more than %1 entries under \"%2\"")
                        .arg(MaxDirectoryEntries)
                        .arg(base));
            take(entry);
        }
        LDAPControl** returned = nullptr;
        int code = LDAP_SUCCESS;
        // The server's own result code is checked as well as the call's return value, and either
        // failure ends the search.
        rc = ldap_parse_result(ld, raw, &code, nullptr, nullptr, nullptr, &returned, 0);
        if (rc != LDAP_SUCCESS || code != LDAP_SUCCESS) {
            ldap_controls_free(returned);
            return Refuse(why,
                QStringLiteral("the directory's search under \"%1\" ended with: %2")
                    .arg(base, LdapText(rc != LDAP_SUCCESS ? rc : code)));
        }
        // No paged-results response, or an empty cookie in it, means this was the last page.
        LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
        more = false;
        if (response) {
            ber_int_t estimate = 0;
            berval next{0, nullptr};
            if (ldap_parse_pageresponse_control(ld, response, &estimate, &next) == LDAP_SUCCESS && next.bv_len > 0) {
                // Duplicated because `next` is freed just below; a failed duplicate ends the loop.
                cookie = ber_bvdup(&next);
                more = cookie != nullptr;
            }
            ber_memfree(next.bv_val);
        }
        ldap_controls_free(returned);
    }
    return true;
}

} // namespace

// Attribute names chosen by preset=ad.
DirectoryAttributes ActiveDirectoryAttributes()
{
    return {QStringLiteral("sAMAccountName"), QStringLiteral("givenName"), QStringLiteral("sn"), QStringLiteral("mail"),
        QStringLiteral("department")};
}

// The default attribute set, kept unless preset=ad.
DirectoryAttributes OpenLdapAttributes()
{
    return {QStringLiteral("uid"), QStringLiteral("givenName"), QStringLiteral("sn"), QStringLiteral("mail"),
        QStringLiteral("departmentNumber")};
}

// Settings start from DirectorySettings' defaults; the preset replaces the attributes (and, for
// ad, the filter), and single keys then override either. The file is checked first, so a missing
// or unreadable one is reported rather than read as empty.
std::optional<DirectorySettings> ReadDirectorySettings(const QString& path, QString* why)
{
    if (!QFileInfo(path).isFile() || !QFileInfo(path).isReadable()) {
        *why = QStringLiteral("cannot read the directory settings \"%1\"").arg(path);
        return std::nullopt;
    }
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        *why = QStringLiteral("the directory settings \"%1\" are not a valid INI file").arg(path);
        return std::nullopt;
    }
    file.beginGroup(QStringLiteral("directory"));
    DirectorySettings settings;
    // The preset defaults to openldap and is lower-cased, so "AD" also works; openldap keeps the
    // struct's defaults.
    const QString preset = file.value(QStringLiteral("preset"), QStringLiteral("openldap")).toString().toLower();
    if (preset == QLatin1String("ad")) {
        settings.attributes = ActiveDirectoryAttributes();
        settings.filter = QStringLiteral("(&(objectCategory=person)(objectClass=user))");
    } else if (preset != QLatin1String("openldap")) {
        *why = QStringLiteral("preset must be \"ad\" or \"openldap\", not \"%1\"").arg(preset);
        return std::nullopt;
    }
    // The INI reader takes a value with commas, as every DN has, for a list
    // unless quoted: the commas are put back.
    const auto text = [&file](const char* key, QString& into) {
        // An absent key keeps the default, while a present empty key sets an empty string. An
        // unquoted "base=ou=People,dc=example,dc=org" arrives as three list items and is joined
        // back with commas.
        const QString name = QLatin1String(key);
        if (!file.contains(name))
            return;
        const QVariant value = file.value(name);
        into = (value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                         : value.toString())
                   .trimmed();
    };
    text("uri", settings.uri);
    text("ca_file", settings.caFile);
    text("bind_dn", settings.bindDn);
    text("password_file", settings.passwordFile);
    text("base", settings.base);
    text("filter", settings.filter);
    text("login", settings.attributes.login);
    text("given_name", settings.attributes.givenName);
    text("surname", settings.attributes.surname);
    text("mail", settings.attributes.mail);
    text("department", settings.attributes.department);
    text("computer_base", settings.computerBase);
    text("computer_filter", settings.computerFilter);
    text("computer_name", settings.computerNameAttribute);
    text("computer_user", settings.computerUserAttribute);
    settings.startTls = file.value(QStringLiteral("start_tls"), false).toBool();
    // An absent key keeps its default; a present one must parse as an integer from low to high
    // inclusive, so page_size=0 or timeout=abc fails with the range in the message.
    const auto number = [&file, why](const char* key, int low, int high, int& into) {
        const QString name = QLatin1String(key);
        if (!file.contains(name))
            return true;
        bool ok = false;
        const int value = file.value(name).toString().trimmed().toInt(&ok);
        if (!ok || value < low || value > high) {
            *why = QStringLiteral("%1 must be a number from %2 to %3").arg(name).arg(low).arg(high);
            return false;
        }
        into = value;
        return true;
    };
    // The first bad number stops reading and its message stays in `why`; interval_minutes may be
    // at most one week, 10,080.
    if (!number("page_size", 1, 100000, settings.pageSize) || !number("timeout", 1, 3600, settings.timeoutSeconds)
        || !number("interval_minutes", 1, 7 * 24 * 60, settings.intervalMinutes))
        return std::nullopt;
    // Checked after every key is read, so login may come from the preset or from the file; the
    // first of uri, base and login found empty is the one reported.
    for (const auto& [key, value] : {std::pair{"uri", &settings.uri}, std::pair{"base", &settings.base},
             std::pair{"login", &settings.attributes.login}}) {
        if (value->isEmpty()) {
            *why = QStringLiteral("the directory settings \"%1\" lack %2").arg(path, QLatin1String(key));
            return std::nullopt;
        }
    }
    return settings;
}

// Every check is made with fstat on the descriptor already opened, so the file tested is the file
// read.
std::optional<QByteArray> ReadPasswordFile(const QString& path, QString* why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read the directory's password file \"%1\": %2").arg(path, file.errorString());
        return std::nullopt;
    }
    struct stat status = {};
    if (::fstat(file.handle(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *why = QStringLiteral("the directory's password file \"%1\" is not a plain file").arg(path);
        return std::nullopt;
    }
    // Any group or other permission bit, execute included, refuses the file: 600 and 400 pass, 640
    // does not.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *why = QStringLiteral("the directory's password file \"%1\" may be read by others: chmod 600 it").arg(path);
        return std::nullopt;
    }
    // The owner must be root or the process's effective user.
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        *why = QStringLiteral("the directory's password file \"%1\" belongs to someone else").arg(path);
        return std::nullopt;
    }
    // Only a bounded first line is used, with trailing CR and LF stripped, so a line ending in
    // CRLF works; an empty file gives an empty password, not an error.
    QByteArray password = file.readLine(4096);
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    return password;
}

bool ReadLdapDirectory(
    const DirectorySettings& settings, const QByteArray& password, DirectoryListing& listing, QString* why)
{
    // Cleared first, so every false return leaves the listing empty.
    listing = {};
    // A null Connection means Connect has already filled `why`.
    const Connection ld = Connect(settings, why);
    if (!ld || !Bind(ld.get(), settings, password, why))
        return false;
    DirectoryListing read;
    const DirectoryAttributes& a = settings.attributes;
    // Each lambda reads one entry's attributes into the local listing `read`, not into `listing`.
    const auto person = [&](LDAPMessage* entry) {
        DirectoryPerson p{DnOf(ld.get(), entry), FirstValue(ld.get(), entry, a.login),
            FirstValue(ld.get(), entry, a.givenName), FirstValue(ld.get(), entry, a.surname),
            FirstValue(ld.get(), entry, a.mail), FirstValue(ld.get(), entry, a.department)};
        // An entry without a login cannot be matched to anything.
        if (!p.login.isEmpty())
            read.people.append(std::move(p));
    };
    if (!SearchPaged(ld.get(), settings, settings.base, settings.filter,
            {a.login, a.givenName, a.surname, a.mail, a.department}, person, why))
        return false;
    // Computers are read only when computer_base is set; entries without a name are dropped, but
    // one without a user is kept with an empty DN.
    if (!settings.computerBase.isEmpty()) {
        const auto computer = [&](LDAPMessage* entry) {
            DirectoryComputer c{FirstValue(ld.get(), entry, settings.computerNameAttribute),
                FirstValue(ld.get(), entry, settings.computerUserAttribute)};
            if (!c.name.isEmpty())
                read.computers.append(std::move(c));
        };
        if (!SearchPaged(ld.get(), settings, settings.computerBase, settings.computerFilter,
                {settings.computerNameAttribute, settings.computerUserAttribute}, computer, why))
            return false;
    }
    // Moved in only after every search succeeded, so the caller sees the directory whole or not at
    // all.
    listing = std::move(read);
    return true;
}

} // namespace corvessa::server::directory
