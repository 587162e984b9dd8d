#pragma once

// Asks the user of a terminal for the sender's code, without showing what
// is typed. Never from the command line: it would show in process lists and
// shell history.

#include <QByteArray>
#include <QString>

namespace vilkkula::cli {

// The code VILKKULA_CODE gives, else what the user types at the terminal on
// standard input after prompt (on standard error); empty without either.
QByteArray AskCode(const QString& prompt);

}  // namespace vilkkula::cli
