#pragma once

// The length-prefixed string: a signed 32-bit little-endian count, then that
// many bytes.

#include <QByteArray>

class QIODevice;

namespace vilkkula {

// Count, then the first Count bytes of Text, at the stream's position.
void WriteStreamString(const QByteArray& Text, qint32 Count, QIODevice& Stream);

// Reads a count and that many bytes. A count that is negative or larger than
// what the stream still holds raises "Stream read error": the result never
// holds bytes that were not in the stream. A random-access stream is read no
// further; a sequential one only as far as it goes, so a forged count never
// costs more memory than the bytes that arrive.
QByteArray ReadStreamString(QIODevice& Stream);

}  // namespace vilkkula
