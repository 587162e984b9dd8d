#pragma once

// Size texts and file names as the user sees them.

#include <QByteArray>
#include <QString>

namespace vilkkula {

// A byte count as " Gt ", " Mt ", " kt " and " t" parts: 1536 gives
// "1 kt 512 t". A unit appears only once the count reaches it.
QString SizeToText(qint32 Size);

// The position of the last character of Text that is one of Chars; Text's
// length when none of them occurs.
qsizetype LastOfChars(const QByteArray& Text, const QByteArray& Chars);

// The part of a Windows path after its last colon or backslash; the forward
// slash is no separator.
QByteArray FileNameOnly(const QByteArray& Path);

}  // namespace vilkkula
