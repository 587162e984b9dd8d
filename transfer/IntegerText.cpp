/*
 * Parses typed integers by hand, one digit at a time, with StrToInt and PortFromText built on
 * ParseInteger.
 */
#include "IntegerText.h"

#include "AppError.h"

#include <limits>

namespace vilkkula {

namespace {

int DigitValue(QChar character, int base) {
  const char16_t code = character.unicode();
  int value = -1;
  if (code >= u'0' && code <= u'9') value = code - u'0';
  if (code >= u'a' && code <= u'f') value = code - u'a' + 10;
  if (code >= u'A' && code <= u'F') value = code - u'A' + 10;
  // Letters pass in base 16 alone: 'a' is 10, which base 10 turns into -1.
  return value < base ? value : -1;
}

}  // namespace

std::optional<qint32> ParseInteger(const QString& text) {
  qsizetype index = 0;
  while (index < text.size() && text[index] == u' ') ++index;

  bool negative = false;
  int base = 10;
  if (index < text.size() && text[index] == u'$') {
    base = 16;
    ++index;
  } else if (index < text.size() && (text[index] == u'+' || text[index] == u'-')) {
    negative = text[index] == u'-';
    ++index;
  }
  // Catches empty or blank text and a lone "$", "+" or "-".
  if (index == text.size()) return std::nullopt;  // no digits at all

  // Counted in 64 bits, so that leaving the 32-bit range is seen at once.
  const qint64 limit = qint64(std::numeric_limits<qint32>::max()) + (negative ? 1 : 0);
  qint64 value = 0;
  for (; index < text.size(); ++index) {
    const int digit = DigitValue(text[index], base);
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    // Tested after each digit, so value stays small enough that the next multiplication cannot
    // overflow 64 bits. "$80000000" is refused, being one above the limit.
    if (value > limit) return std::nullopt;
  }
  // Negated in 64 bits, so -2147483648 is reached without overflow.
  return qint32(negative ? -value : value);
}

qint32 StrToInt(const QString& text) {
  const std::optional<qint32> value = ParseInteger(text);
  if (!value) throw AppError(QStringLiteral("'%1' is not a valid integer value").arg(text));
  return *value;
}

// A negative number wraps: -1 becomes 65535.
quint16 PortFromText(const QString& text) { return quint16(quint32(StrToInt(text)) & 0xFFFF); }

}  // namespace vilkkula
