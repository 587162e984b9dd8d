#pragma once

// Texts travel as Windows-1252 bytes; what the user sees is a QString. This
// is the one place where the two are converted.

#include <QByteArray>
#include <QString>

namespace vilkkula {

QString FromWindows1252(const QByteArray& bytes);
// Characters that Windows-1252 lacks become '?'.
QByteArray ToWindows1252(const QString& text);

}  // namespace vilkkula
