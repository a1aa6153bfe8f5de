#pragma once

#include <QByteArray>
#include <QString>

// Windows-1252 ("ANSI"), the code page of the language file, the INI file
// and the wire. Texts stay bytes in the core and are converted only at the
// edges: widgets, and the spooler's UTF-8.
namespace corvessa {

QString DecodeAnsi(const QByteArray& bytes);
// Characters without a Windows-1252 form become "?".
QByteArray EncodeAnsi(const QString& text);

} // namespace corvessa
