#pragma once

#include <QByteArray>
#include <QString>

namespace corvessa {

// Full path of the running executable ("" when the system cannot tell).
QString executablePath();

struct CaptureSettings {
#ifdef _WIN32
    // The command interpreter, given "/D /S /C" and the command text in
    // quotes; a bare name is taken from the system folder.
    QString shell = QStringLiteral("cmd.exe");
#else
    // The command interpreter, given "-c" and the command text.
    QString shell = QStringLiteral("/bin/sh");
#endif
    // A command still running after this long is ended, with everything it
    // started, and what it printed so far is the result.
    int timeoutMs = 30000;
};

// Runs a command through the interpreter with no input and returns what it
// printed on standard output and standard error together, byte for byte in
// the order printed, except that each piece of 255 bytes ends at its first
// NUL. Blocks (asleep) until the command has ended. A command that cannot
// be started gives "".
QByteArray RunCommandCapture(const QByteArray& command, const CaptureSettings& settings = CaptureSettings());

#ifndef _WIN32
// A text the POSIX shell reads back as exactly these bytes, as one word.
QByteArray ShellQuote(const QByteArray& bytes);
#endif

// The network search's browse commands, as texts for RunCommandCapture: the
// domains of the LAN, and one domain's computers ("/DOMAIN" and
// "/DOMAIN:" + the domain). Windows has the command itself (net.exe view);
// elsewhere `helperPath`, the browse helper shipped with the agent, stands
// in for it. A domain name the shell would read as syntax gives an empty
// text, which is not run.
QByteArray BrowseDomainsCommand(const QString& helperPath);
QByteArray BrowseComputersCommand(const QString& helperPath, const QByteArray& domain);

// The output rule alone: the text in consecutive pieces of `pieceSize`
// bytes, each cut at its first NUL.
QByteArray CutPiecesAtNul(const QByteArray& output, qsizetype pieceSize = 255);

} // namespace corvessa
