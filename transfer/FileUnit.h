#pragma once

// Size texts and file names as the user sees them.

#include <QByteArray>
#include <QString>

namespace vilkkula {

// A byte count as " Gt ", " Mt ", " kt " and " t" parts: 1536 gives
// "1 kt 512 t". A unit appears only once the count reaches it.
QString SizeToText(qint32 Size);
// The same for counts beyond the signed 32-bit range: whole gigabytes
// first, then the rest as above ("5 Gt 0 t").
QString FileSizeText(qint64 Size);

// The position of the last character of Text that is one of Chars; Text's
// length when none of them occurs.
qsizetype LastOfChars(const QByteArray& Text, const QByteArray& Chars);

// The part of a Windows path after its last colon or backslash; the forward
// slash is no separator.
QByteArray FileNameOnly(const QByteArray& Path);

// The name that goes with an offer or a resume request: a local file's name
// without its folder, as this system separates folders, in wire bytes.
QByteArray WireFileName(const QString& path);

}  // namespace vilkkula
