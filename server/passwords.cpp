/*
 * Wraps libsodium to hash and check administrator passwords, to make random passwords, and to
 * check account names. Each libsodium call first makes sure the library started, and returns an
 * empty or false result when it did not.
 */
#include "server/passwords.h"

#include <algorithm>

#include <sodium.h>

namespace corvessa::server {
namespace {

// sodium_init runs once; its result is kept in the static and returned on later calls.
bool sodiumReady()
{
    // Safe to call from any thread, any number of times.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

QByteArray HashPassword(const QString& password)
{
    if (!sodiumReady())
        return {};
    const QByteArray text = password.toUtf8();
    // The zeroed buffer holds the NUL-terminated hash string, and QByteArray copies it up to that
    // NUL.
    char hash[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str(hash, text.constData(), static_cast<unsigned long long>(text.size()),
            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        return {};
    return QByteArray(hash);
}

bool VerifyPassword(const QByteArray& hash, const QString& password)
{
    // The verifier reads a C string, so the hash must fit within STRBYTES and hold no inner NUL;
    // otherwise it would be cut short or read past its end.
    if (!sodiumReady() || hash.isEmpty() || hash.size() >= crypto_pwhash_STRBYTES || hash.contains('\0'))
        return false;
    const QByteArray text = password.toUtf8();
    return crypto_pwhash_str_verify(hash.constData(), text.constData(), static_cast<unsigned long long>(text.size()))
        == 0;
}

QString GeneratePassword()
{
    static constexpr char Alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // Size leaves out the terminating NUL; randombytes_uniform gives an unbiased index below it.
    constexpr quint32 Size = sizeof Alphabet - 1;
    if (!sodiumReady())
        return {};
    QString password;
    for (int i = 0; i < 20; ++i)
        password += QLatin1Char(Alphabet[randombytes_uniform(Size)]);
    return password;
}

bool ValidAccountName(const QString& name)
{
    // trimmed() == name rejects blanks at either end (" bob" fails). size() counts UTF-16 units.
    return !name.isEmpty() && name.size() <= MaximumAccountNameLength && name.trimmed() == name
        && std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

} // namespace corvessa::server
