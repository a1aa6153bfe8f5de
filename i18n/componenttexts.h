#pragma once

#include <optional>

#include <QByteArray>

#include "i18n/messagetable.h"

// The look-ups behind form translation: forms are designed with Italian
// texts, and each caption or hint is found either through an explicit entry
// of the language file's [components] section or through the message whose
// Italian text it is.
namespace corvessa {

// Keys are lower case: "form." for the form itself, "form.component." for
// one of its components; the property ("caption" or "hint") follows.
QByteArray FormKeyPrefix(const QByteArray& formName);
QByteArray ComponentKeyPrefix(const QByteArray& formName, const QByteArray& componentName);

// The first entry, in file order, whose name is `key`; -1 when none or
// when `key` is empty (an element without a name has no entries).
// Only whole names match: a key that merely begins another entry's name
// (the form's "f.caption" against "f.captionlabel.caption") is a different
// property and must not take its text.
int FindComponentEntry(const QByteArray& key, const LanguageTables& tables = Messages());

// The lowest message number whose Italian text equals `text` (ASCII case
// folded) and that the current language's array reaches; -1 when none.
int FindSourceNumber(const QByteArray& text, const LanguageTables& tables = Messages());

// The new text of one property, or nothing when it stays as it is. `key`
// is the prefix plus "caption" or "hint" ("" for an element without a
// name); `current` is the design text. An explicit entry wins, even an
// empty one. Otherwise a non-empty design text found under a message number
// of 1 or more becomes that message in the current language, else in
// English (even an empty English text).
std::optional<QByteArray> FindComponentText(
    const QByteArray& key, const QByteArray& current, const LanguageTables& tables = Messages());

} // namespace corvessa
