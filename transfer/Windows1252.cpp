#include "Windows1252.h"

namespace vilkkula {

namespace {

// 0x80 to 0x9F, where Windows-1252 differs from Latin-1. 0 marks the five
// bytes the code page leaves undefined; they decode as the C1 control of
// the same value, as Windows itself does.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       //
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char16_t Decode(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F && kHighControls[byte - 0x80] != 0) return kHighControls[byte - 0x80];
  return byte;
}

char Encode(char16_t character) {
  if (character < 0x80 || (character >= 0xA0 && character <= 0xFF)) return char(character);
  for (int index = 0; index < 32; ++index) {
    const char16_t mapped = kHighControls[index] != 0 ? kHighControls[index] : char16_t(0x80 + index);
    if (mapped == character) return char(0x80 + index);
  }
  return '?';
}

}  // namespace

QString FromWindows1252(const QByteArray& bytes) {
  QString text(bytes.size(), Qt::Uninitialized);
  QChar* out = text.data();
  for (const char byte : bytes) *out++ = QChar(Decode(static_cast<unsigned char>(byte)));
  return text;
}

QByteArray ToWindows1252(const QString& text) {
  QByteArray bytes(text.size(), Qt::Uninitialized);
  char* out = bytes.data();
  for (const QChar character : text) *out++ = Encode(character.unicode());
  return bytes;
}

}  // namespace vilkkula
