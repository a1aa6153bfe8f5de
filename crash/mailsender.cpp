/*
 * Builds and delivers the e-mail that carries error reports. FormatMailMessage writes the headers
 * and then the body, or a multipart message with an attachment; textPart uses fitsEightBit to
 * choose between 8-bit and base64, and headerText turns non-ASCII header values into encoded
 * words. ParseMailHost and DirectRoute produce the list of SMTP endpoints. SendMail tries them in
 * order through libcurl, and readUpload streams the finished message through an Upload cursor. The
 * only shared state is libcurl's global setup, done once per process.
 */
#include "crash/mailsender.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include <QLocale>
#include <QTimeZone>

namespace corvessa {
namespace {

// RFC 5322: at most 998 characters a line; no bare CR or LF, no NUL.
bool fitsEightBit(const QByteArray& text)
{
    // lineStart is the index of the current line's first character. Trace for "ab\r\ncd": the CR
    // at index 2 gives a length of 2, then i moves to 3 and lineStart to 4; the last line has
    // length 6-4=2, so the result is true.
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0')
            return false;
        if (c == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n')
                return false;
            // i - lineStart is the line's length without CR LF, so a line of 998 characters passes
            // and one of 999 fails.
            if (i - lineStart > 998)
                return false;
            ++i;
            lineStart = i + 1;
        } else if (c == '\n') {
            // A lone LF sends the text to base64 rather than changing its line ends.
            return false;
        }
    }
    // The last line is checked even without a trailing CR LF; empty text passes.
    return text.size() - lineStart <= 998;
}

QByteArray base64Lines(const QByteArray& data)
{
    const QByteArray encoded = data.toBase64();
    QByteArray lines;
    // 76 characters per line, as MIME base64 uses: 100 bytes become 136 characters, which give
    // lines of 76 and 60, each ending in CR LF.
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        lines += encoded.mid(i, 76) + "\r\n";
    return lines;
}

// A text part's headers and content, in the encoding that keeps it intact.
QByteArray textPart(const QByteArray& text, const QByteArray& extraHeaders)
{
    // extraHeaders goes between Content-Type and the transfer encoding, so it must end in CR LF.
    QByteArray part = "Content-Type: text/plain; charset=windows-1252\r\n" + extraHeaders;
    if (fitsEightBit(text)) {
        part += "Content-Transfer-Encoding: 8bit\r\n\r\n" + text;
        // The part must end on a line break so that the next boundary line starts on a line of its
        // own.
        if (!text.endsWith("\r\n"))
            part += "\r\n";
    } else {
        part += "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(text);
    }
    return part;
}

// A header value: as is when plain ASCII, else an encoded word.
QByteArray headerText(const QByteArray& text)
{
    QByteArray clean = text;
    // CR and LF become spaces before the check, so a value can never start a new header line.
    clean.replace('\r', ' ').replace('\n', ' ');
    // Any control character or byte of 127 or above makes the whole value one base64 encoded word.
    const bool ascii = std::all_of(clean.begin(), clean.end(), [](char c) { return uchar(c) >= 32 && uchar(c) < 127; });
    return ascii ? clean : "=?windows-1252?B?" + clean.toBase64() + "?=";
}

// Read cursor over a message it does not own; offset counts the bytes already handed to libcurl.
struct Upload {
    const QByteArray* data;
    qsizetype offset = 0;
};

// libcurl read callback: it copies at most size*count bytes from the offset and returns 0 at the
// end, which ends the upload. For a 1000-byte message and a 640-byte buffer it returns 640, then
// 360, then 0.
size_t readUpload(char* buffer, size_t size, size_t count, void* user)
{
    auto* upload = static_cast<Upload*>(user);
    const size_t room = size * count;
    const size_t left = size_t(upload->data->size() - upload->offset);
    const size_t length = std::min(room, left);
    std::memcpy(buffer, upload->data->constData() + upload->offset, length);
    upload->offset += qsizetype(length);
    return length;
}

QByteArray angle(const QByteArray& address)
{
    return '<' + BareAddress(address) + '>';
}

} // namespace

QByteArray FormatMailMessage(const MailMessage& message, const QDateTime& date, const QByteArray& boundary)
{
    QByteArray text;
    // The offset is always written as +0000, so the stamp is right only when `date` is in UTC;
    // QLocale::c keeps the day and month names in English.
    text += "Date: " + QLocale::c().toString(date, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss +0000")).toLatin1()
        + "\r\n";
    if (!message.from.isEmpty())
        text += "From: " + headerText(message.from) + "\r\n";
    else if (!message.recipients.isEmpty())
        // An empty sender still needs a From header: the mailbox itself.
        text += "From: " + headerText(BareAddress(message.recipients.first())) + "\r\n";
    // When any recipient is not plain ASCII, the whole joined list becomes a single encoded word.
    text += "To: " + headerText(message.recipients.join(", ")) + "\r\n";
    text += "Subject: " + headerText(message.subject) + "\r\n";
    text += "MIME-Version: 1.0\r\n";
    // Without an attachment the body's own part headers follow the top headers directly, making a
    // single-part message.
    if (message.attachment.isEmpty())
        return text + textPart(message.body, {});
    text += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    text += "--" + boundary + "\r\n" + textPart(message.body, {});
    text += "--" + boundary + "\r\n"
        + textPart(message.attachment,
            "Content-Disposition: attachment; filename=\"" + headerText(message.attachmentName) + "\"\r\n");
    // The closing delimiter, with a trailing "--", ends the multipart body.
    text += "--" + boundary + "--\r\n";
    return text;
}

std::optional<SmtpEndpoint> ParseMailHost(const QByteArray& mailHost, quint16 defaultPort)
{
    const QByteArray text = mailHost.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    SmtpEndpoint endpoint;
    endpoint.port = defaultPort;
    QByteArray portText;
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        // Rejects both a missing ']' (index -1) and "[]"; "[::1]:2525" gives host "::1" and port
        // 2525.
        if (close < 2)
            return std::nullopt;
        endpoint.host = text.mid(1, close - 1);
        const QByteArray rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                return std::nullopt;
            portText = rest.mid(1);
        }
    } else {
        const qsizetype colon = text.indexOf(':');
        // Exactly one colon means host:port, as in "relay.example:587"; two or more mean an
        // unbracketed IPv6 address, which keeps the default port.
        if (colon >= 0 && text.indexOf(':', colon + 1) < 0) {
            endpoint.host = text.left(colon);
            portText = text.mid(colon + 1);
        } else {
            endpoint.host = text; // a bare name, or a bare IPv6 address
        }
    }
    // Rejects, for example, ":25", which has an empty host.
    if (endpoint.host.isEmpty() || endpoint.host.contains(' ') || endpoint.host.contains('/'))
        return std::nullopt;
    if (!portText.isNull()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        // A port that is not a number, is 0 or is above 65535 makes the whole setting malformed.
        if (!ok || port == 0 || port > 65535)
            return std::nullopt;
        endpoint.port = quint16(port);
    }
    return endpoint;
}

std::optional<QList<SmtpEndpoint>> DirectRoute(const QByteArray& domain, const MxResolver& resolver, quint16 port)
{
    if (domain.isEmpty() || !resolver)
        return std::nullopt;
    std::optional<QList<MxRecord>> records = resolver(domain);
    // nullopt means the lookup failed, which is different from an empty list of exchangers.
    if (!records)
        return std::nullopt;
    // A stable sort keeps the resolver's order among exchangers of equal preference.
    std::stable_sort(records->begin(), records->end(),
        [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    QList<SmtpEndpoint> route;
    for (const MxRecord& record : *records) {
        // "." as exchanger: the domain takes no mail.
        if (record.host.isEmpty() || record.host == ".")
            continue;
        route.append({record.host, port});
    }
    // The domain itself is used only when no records came back at all; if every record is ".", the
    // route stays empty and nullopt follows.
    if (records->isEmpty())
        route.append({domain, port}); // implicit MX
    if (route.isEmpty())
        return std::nullopt;
    return route;
}

QByteArray BareAddress(const QByteArray& address)
{
    // The last '<' and '>' are used, so "A <b> <c@d>" gives "c@d"; without a pair, only the
    // whitespace is trimmed.
    const qsizetype open = address.lastIndexOf('<');
    const qsizetype close = address.lastIndexOf('>');
    if (open >= 0 && close > open)
        return address.mid(open + 1, close - open - 1).trimmed();
    return address.trimmed();
}

QByteArray MailDomain(const QByteArray& address)
{
    const QByteArray bare = BareAddress(address);
    const qsizetype at = bare.lastIndexOf('@');
    return at < 0 ? QByteArray() : bare.mid(at + 1);
}

void InitMailTransport()
{
    static std::once_flag once;
    // call_once makes the global setup run once, even when threads race to send.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SendOutcome SendMail(const QList<SmtpEndpoint>& route, const QByteArray& from, const QByteArrayList& recipients,
    const QByteArray& message, const SmtpSettings& settings)
{
    InitMailTransport();
    if (recipients.isEmpty())
        return {false, "no recipient"};
    if (route.isEmpty())
        return {false, "no mail server to deliver to"};
    SendOutcome outcome;
    // Endpoints are tried in order and the first success returns. Each failure overwrites the
    // error, so only the last endpoint's error reaches the user.
    for (const SmtpEndpoint& endpoint : route) {
        CURL* curl = curl_easy_init();
        if (!curl)
            return {false, "cannot start the mail transfer"};
        // An IPv6 literal needs brackets inside the URL.
        const QByteArray host = endpoint.host.contains(':') ? '[' + endpoint.host + ']' : endpoint.host;
        const QByteArray url = "smtp://" + host + ':' + QByteArray::number(endpoint.port);
        curl_slist* to = nullptr;
        for (const QByteArray& recipient : recipients)
            to = curl_slist_append(to, angle(recipient).constData());
        // An empty sender becomes the null reverse-path "<>".
        const QByteArray sender = from.isEmpty() ? QByteArray("<>") : angle(from);
        Upload upload{&message};
        // libcurl fills this with details when it has any; when it is empty, curl_easy_strerror
        // supplies the text instead.
        char errorText[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, sender.constData());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, to);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
        // Encrypt when the server offers it; exchangers are not required to.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(settings.connectTimeoutMs));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(settings.timeoutMs));
        // Keeps libcurl from using signals for its timeouts, which a multithreaded process
        // requires.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        const CURLcode code = curl_easy_perform(curl);
        // The recipient list and handle are freed on every attempt, whether it succeeded or
        // failed.
        curl_slist_free_all(to);
        curl_easy_cleanup(curl);
        if (code == CURLE_OK)
            return {true, {}};
        outcome.error = endpoint.host + ':' + QByteArray::number(endpoint.port) + ": "
            + (errorText[0] ? QByteArray(errorText) : QByteArray(curl_easy_strerror(code)));
    }
    // Reached only when every endpoint failed, so sent stays false.
    return outcome;
}

} // namespace corvessa
