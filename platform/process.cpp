/*
 * Keeps from each piece of the output only the bytes before that piece's first NUL.
 */
#include "platform/process.h"

namespace corvessa {

QByteArray CutPiecesAtNul(const QByteArray& output, qsizetype pieceSize)
{
    if (pieceSize <= 0)
        return output;
    QByteArray result;
    result.reserve(output.size());
    for (qsizetype start = 0; start < output.size(); start += pieceSize) {
        const QByteArray piece = output.mid(start, pieceSize);
        const qsizetype nul = piece.indexOf('\0');
        // With pieceSize 4, "ab\0cdefg" gives pieces "ab\0c" and "defg", so the result is
        // "abdefg".
        result += nul < 0 ? piece : piece.left(nul);
    }
    return result;
}

} // namespace corvessa
