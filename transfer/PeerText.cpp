/*
 * Masks control characters in shown text, but deletes them from file names.
 */
#include "PeerText.h"

#include "Windows1252.h"

#include <algorithm>

namespace vilkkula {

namespace {

bool IsControl(QChar character) {
  const char16_t code = character.unicode();
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

}  // namespace

QString PeerText(const QByteArray& wireText) { return ShowablePeerText(FromWindows1252(wireText)); }

QString ShowablePeerText(QString text) {
  std::replace_if(text.begin(), text.end(), IsControl, QChar(u'?'));
  return text;
}

QString SafeFileName(const QString& offeredName) {
  qsizetype cut = -1;
  // An absent separator gives -1, so a bare name is kept from index 0; "a/b:c.txt" gives "c.txt".
  for (const QChar separator : {u'/', u'\\', u':'}) cut = std::max(cut, offeredName.lastIndexOf(separator));
  QString name = offeredName.mid(cut + 1);
  name.removeIf(IsControl);
  name = name.trimmed();
  // Tested last, since removing characters or trimming can leave "..".
  if (name == QLatin1String(".") || name == QLatin1String("..")) return {};
  return name;
}

}  // namespace vilkkula
