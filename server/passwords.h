#pragma once

#include <QByteArray>
#include <QString>

// Administrator passwords, kept as libsodium's memory-hard hash strings
// (Argon2id, with their salt and cost inside), never as they were typed.
namespace corvessa::server {

// The shortest password an administrator may choose.
inline constexpr int MinimumPasswordLength = 10;
// The longest an account's name may be.
inline constexpr int MaximumAccountNameLength = 64;

// An account's name: 1 to MaximumAccountNameLength characters, no control
// characters and no blanks at either end (they would not show in a list).
bool ValidAccountName(const QString& name);

// The hash string of `password`; empty when libsodium cannot work (out of
// memory, or it could not start).
QByteArray HashPassword(const QString& password);
// Whether `password` is the one `hash` was made from. Takes as long for a
// wrong password as for the right one.
bool VerifyPassword(const QByteArray& hash, const QString& password);
// A new random password of 20 letters and digits, easy to type: no 0/O or
// 1/l/I.
QString GeneratePassword();

} // namespace corvessa::server
