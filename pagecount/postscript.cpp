/*
 * Counts a PostScript file's pages. ReadComments first reads the whole file once for DSC comments,
 * skipping documents embedded between %%BeginDocument and %%EndDocument, and for NumCopies or
 * #copies settings. When %%Pages: is positive and equals the number of %%Page: lines, that number
 * is used. Otherwise Interpret runs an external interpreter with its bounding-box device and
 * counts the %%BoundingBox: lines it writes to stderr. Both steps share one time budget measured
 * from started, and each honours the budget's cancel flag.
 */
#include "pagecount/postscript.h"

#include <algorithm>
#include <optional>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "pagecount/reader.h"

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace corvessa::pagecount {

namespace {

struct Comments {
    std::optional<qint64> pages; // %%Pages:, from the trailer when deferred
    bool pagesAtEnd = false;
    qint64 pageComments = 0; // %%Page: at the outer level
    int copies = 0;
};

// Takes the first space-separated word; a value that is not a number, or is negative, gives
// nullopt. For example, " 3 1" gives 3.
std::optional<qint64> Number(const QByteArray& text)
{
    bool ok = false;
    const qint64 value = text.trimmed().split(' ').first().toLongLong(&ok);
    return ok && value >= 0 ? std::optional(value) : std::nullopt;
}

// Line by line, never more than a line's first bytes in memory.
Comments ReadComments(Reader& reader)
{
    // Matches the key followed by one to six digits, so a huge value never overflows toInt().
    static const QRegularExpression CopiesSetting(QStringLiteral("/(NumCopies|#copies)\\s+(\\d{1,6})"));
    Comments comments;
    int embedded = 0; // inside %%BeginDocument ... %%EndDocument
    bool inTrailer = false;
    while (!reader.atEnd()) {
        const QByteArray line = reader.readLine(512);
        if (line.startsWith("%%")) {
            if (line.startsWith("%%BeginDocument")) {
                ++embedded;
            } else if (line.startsWith("%%EndDocument")) {
                // A stray %%EndDocument leaves the depth at zero instead of going negative.
                embedded = std::max(0, embedded - 1);
            } else if (embedded > 0) {
                // Begin and End are checked first, so nesting is still tracked inside an embedded
                // document while its other comments, %%Page: included, are ignored.
                continue;
            } else if (line.startsWith("%%Page:")) {
                ++comments.pageComments;
            } else if (line.startsWith("%%Pages:")) {
                const QByteArray value = line.mid(8).trimmed();
                // After "(atend)", a value in the trailer replaces one found earlier; otherwise
                // the first value is kept. For example, "%%Pages: (atend)" followed by a trailer
                // "%%Pages: 5" gives 5.
                if (value.startsWith("(atend)"))
                    comments.pagesAtEnd = true;
                else if (!comments.pages || (comments.pagesAtEnd && inTrailer))
                    comments.pages = Number(value);
            } else if (line.startsWith("%%Trailer")) {
                inTrailer = true;
            }
            continue;
        }
        // The plain substring test spares the regex on most lines; "opies" occurs in both
        // NumCopies and #copies.
        if (embedded > 0 || !line.contains("opies"))
            continue;
        const QRegularExpressionMatch match = CopiesSetting.match(QString::fromLatin1(line));
        if (match.hasMatch())
            comments.copies = std::clamp(match.captured(2).toInt(), 1, MaxCopies);
    }
    return comments;
}

// The pages the interpreter shows: its bounding-box device names each one.
Part Interpret(const QString& path, const Budget& budget, qint64 milliseconds)
{
    Part part;
    QString program = budget.interpreter;
    // A bare program name is looked up on PATH; if it is not found, the result is empty and the
    // next check fails.
    if (!program.isEmpty() && !QFileInfo(program).isAbsolute())
        program = QStandardPaths::findExecutable(program);
    if (program.isEmpty()) {
        part.why = QStringLiteral("no PostScript interpreter to count with");
        return part;
    }
    QProcess gs;
    gs.setProgram(program);
    // The bbox device writes one %%BoundingBox: line per page to stderr, and the rendered output
    // goes to the null device. The path follows "--" so it is taken as the program file.
    gs.setArguments({QStringLiteral("-q"), QStringLiteral("-dSAFER"), QStringLiteral("-dBATCH"),
        QStringLiteral("-dNOPAUSE"), QStringLiteral("-dNOPROMPT"), QStringLiteral("-sDEVICE=bbox"),
        QStringLiteral("-sOutputFile=") + QProcess::nullDevice(), QStringLiteral("--"), path});
    gs.setStandardInputFile(QProcess::nullDevice());
    gs.setStandardOutputFile(QProcess::nullDevice());
    gs.setReadChannel(QProcess::StandardError);
#ifdef Q_OS_UNIX
    // The address-space limit is at least 64 MiB. The CPU limit is a backstop behind the
    // wall-clock kill: 4500 ms gives 4500/1000 + 2 = 6 seconds.
    const rlim_t memory = rlim_t(std::max<qint64>(budget.interpreterMemory, 64 << 20));
    const rlim_t seconds = rlim_t(milliseconds / 1000 + 2);
    gs.setChildProcessModifier([memory, seconds] {
        // Between fork and exec: only async-signal-safe calls.
        const rlimit space{memory, memory};
        ::setrlimit(RLIMIT_AS, &space);
        const rlimit cpu{seconds, seconds};
        ::setrlimit(RLIMIT_CPU, &cpu);
    });
#endif
    QElapsedTimer clock;
    clock.start();
    gs.start();
    // The start wait is bounded to 1..30000 ms, whatever budget is left.
    if (!gs.waitForStarted(int(std::clamp<qint64>(milliseconds, 1, 30000)))) {
        part.why = QStringLiteral("the PostScript interpreter did not start: %1").arg(gs.errorString());
        return part;
    }
    QByteArray pending; // a line not yet ended
    const QByteArrayView mark("%%BoundingBox:");
    // Counts only complete lines and keeps a trailing partial line in pending until its newline
    // arrives.
    auto take = [&] {
        pending += gs.readAllStandardError();
        qsizetype start = 0;
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
            if (QByteArrayView(pending).sliced(start, end - start).startsWith(mark))
                ++part.pages;
            start = end + 1;
        }
        pending.remove(0, start);
        if (pending.size() > 4096)
            pending.clear(); // no line of the device is this long
    };
    bool overTime = false;
    bool cancelled = false;
    while (gs.state() != QProcess::NotRunning) {
        const qint64 left = milliseconds - clock.elapsed();
        if (left <= 0) {
            overTime = true;
            break;
        }
        if (budget.cancelled && budget.cancelled->load(std::memory_order_relaxed)) {
            cancelled = true;
            break;
        }
        // Short slices where a cancel may come; the output wakes it anyway.
        gs.waitForReadyRead(int(std::min<qint64>(left, budget.cancelled ? 100 : 1000)));
        take();
    }
    // A killed run reports zero pages, so a partial count is never taken as the result.
    if (overTime || cancelled) {
        gs.kill();
        gs.waitForFinished(5000);
        part.pages = 0;
        part.why = cancelled ? QStringLiteral("cancelled")
                             : QStringLiteral("PostScript not interpreted within %1 ms").arg(milliseconds);
        return part;
    }
    // Collects output still buffered when the process exits; a last line without a newline is not
    // counted.
    take();
    // A crash or a kill by a resource limit gives no exit status worth trusting, so no count is
    // reported.
    if (gs.exitStatus() != QProcess::NormalExit) {
        part.pages = 0;
        part.why = QStringLiteral("the PostScript interpreter ended abnormally (over its memory budget?)");
        return part;
    }
    // A program that fails half-way has had its earlier pages printed.
    if (part.pages == 0)
        part.why = gs.exitCode() != 0 ? QStringLiteral("PostScript error before the first page")
                                      : QStringLiteral("the PostScript program shows no page");
    part.impressions = part.pages;
    return part;
}

} // namespace

PostScriptCount CountPostScriptFile(
    const QString& path, const Budget& budget, const QElapsedTimer& started, qint64 milliseconds)
{
    PostScriptCount result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.part.why = QStringLiteral("cannot read the PostScript copy: %1").arg(file.errorString());
        return result;
    }
    // The reader has no size limit here; only time and cancellation stop it.
    Reader reader(file, std::numeric_limits<qint64>::max(), milliseconds, started, budget.cancelled);
    const Comments comments = ReadComments(reader);
    if (reader.stop() != Reader::Stop::None) {
        result.part.why = reader.stopReason();
        return result;
    }
    result.copies = comments.copies;
    // The comments are trusted only when both agree. For example, %%Pages: 3 with three %%Page:
    // lines gives 3, while 3 with two lines goes to the interpreter.
    if (comments.pages && *comments.pages > 0 && *comments.pages == comments.pageComments) {
        result.part.pages = *comments.pages;
        result.part.impressions = *comments.pages;
        return result;
    }
    // The interpreter gets only what is left of the shared budget after the comment scan.
    const qint64 left = milliseconds - started.elapsed();
    if (left <= 0) {
        result.part.why = QStringLiteral("PostScript not read within %1 ms").arg(milliseconds);
        return result;
    }
    result.part = Interpret(path, budget, left);
    return result;
}

} // namespace corvessa::pagecount
