#pragma once

#include <optional>

#include <QByteArray>
#include <QList>

// The mail exchangers (DNS MX records) of a domain, from the system's
// resolver.
namespace corvessa {

struct MxRecord {
    int preference = 0;
    QByteArray host;
};

// nullopt: the look-up failed (no answer, or no such domain); an empty list:
// the domain exists but names no exchanger. Safe on any thread.
std::optional<QList<MxRecord>> LookupMx(const QByteArray& domain);
// The same, asking one IPv4 name server (tests use one on loopback).
std::optional<QList<MxRecord>> LookupMxVia(const QByteArray& domain, const QByteArray& nameServer, quint16 port);

} // namespace corvessa
