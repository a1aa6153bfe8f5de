#include "platform/ansi.h"

namespace corvessa {
namespace {

// 0x80..0x9F; 0 marks the five bytes the code page leaves undefined, which
// decode to the control character of the same value, as Windows does.
constexpr char16_t High[32] = {
    0x20AC,
    0,
    0x201A,
    0x0192,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x02C6,
    0x2030,
    0x0160,
    0x2039,
    0x0152,
    0,
    0x017D,
    0,
    0,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x02DC,
    0x2122,
    0x0161,
    0x203A,
    0x0153,
    0,
    0x017E,
    0x0178,
};

} // namespace

QString DecodeAnsi(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b < 0xA0 && High[b - 0x80] != 0)
            text += QChar(High[b - 0x80]);
        else
            text += QChar(char16_t(b));
    }
    return text;
}

QByteArray EncodeAnsi(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i; // one character outside the code page, one "?"
            bytes += '?';
            continue;
        }
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            bytes += char(u);
            continue;
        }
        char out = '?';
        for (int k = 0; k < 32; ++k) {
            if (High[k] == u || (High[k] == 0 && u == 0x80 + k)) {
                out = char(0x80 + k);
                break;
            }
        }
        bytes += out;
    }
    return bytes;
}

} // namespace corvessa
