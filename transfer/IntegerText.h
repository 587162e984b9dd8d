#pragma once

// Whole numbers typed by the user, read as the program always has: leading
// blanks, then an optional sign and decimal digits, or "$" and hexadecimal
// digits, the value within the signed 32-bit range.

#include <QString>

#include <optional>

namespace vilkkula {

std::optional<qint32> ParseInteger(const QString& text);

// As ParseInteger; "'<text>' is not a valid integer value" (an AppError)
// for anything else.
qint32 StrToInt(const QString& text);

// A typed port: the low 16 bits of the whole number, so 67536 is 2000.
quint16 PortFromText(const QString& text);

}  // namespace vilkkula
