#pragma once

// The length-prefixed string: a signed 32-bit little-endian count, then that
// many bytes.

#include <QByteArray>

class QIODevice;

namespace vilkkula {

// Count, then the first Count bytes of Text, at the stream's position.
void WriteStreamString(const QByteArray& Text, qint32 Count, QIODevice& Stream);

// Reads a count and that many bytes. A count that is negative or larger than
// what the stream still holds raises "Stream read error", reading nothing
// further: the result never holds bytes that were not in the stream.
QByteArray ReadStreamString(QIODevice& Stream);

}  // namespace vilkkula
