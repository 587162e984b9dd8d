/*
 * Formats byte counts in units of 1024 and cuts folders off names, in wire bytes for the peer.
 */
#include "FileUnit.h"

#include "Windows1252.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace vilkkula {

QString SizeToText(qint32 Size) {
  struct Unit {
    qint32 divisor;
    const char* text;
  };
  static constexpr Unit kUnits[] = {{1073741824, " Gt "}, {1048576, " Mt "}, {1024, " kt "}};
  QString result;
  qint32 remaining = Size;
  // Largest unit first, each leaving its remainder to the next: 1049600 gives "1 Mt ", then "1 kt
  // " from 1024, then "0 t".
  for (const Unit& unit : kUnits) {
    if (remaining >= unit.divisor) {
      result += QString::number(remaining / unit.divisor) + QLatin1String(unit.text);
      remaining %= unit.divisor;
    }
  }
  return result + QString::number(remaining) + QLatin1String(" t");
}

QString FileSizeText(qint64 Size) {
  constexpr qint64 kGiga = 1073741824;
  if (Size <= std::numeric_limits<qint32>::max()) return SizeToText(qint32(Size));
  // The remainder is below 1073741824, so it fits qint32 and adds no second " Gt " part.
  return QString::number(Size / kGiga) + QStringLiteral(" Gt ") + SizeToText(qint32(Size % kGiga));
}

qsizetype LastOfChars(const QByteArray& Text, const QByteArray& Chars) {
  qsizetype last = -1;
  for (const char separator : Chars) {
    // A NUL ends the list of separators early.
    if (separator == '\0') break;
    last = std::max(last, Text.lastIndexOf(separator));
  }
  return last < 0 ? Text.size() : last;
}

QByteArray FileNameOnly(const QByteArray& Path) {
  static const QByteArray kSeparators(":\\");
  const qsizetype position = LastOfChars(Path, kSeparators);
  // Without a separator the position equals the size, and the path is returned whole.
  return position < Path.size() ? Path.mid(position + 1) : Path;
}

QByteArray WireFileName(const QString& path) { return FileNameOnly(ToWindows1252(QFileInfo(path).fileName())); }

}  // namespace vilkkula
