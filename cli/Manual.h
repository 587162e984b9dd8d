#pragma once

// vilkkula-cli's manual page, in roff, made from its option table and the
// texts of its --help, in the user's language. The build writes it for
// each language (vilkkula-cli --manual); its title line is the build's.

#include <QString>

namespace vilkkula::cli {

QString ManualPage();

// text as roff takes it in a paragraph: backslashes, hyphens and a dot or
// quote at a line's start escaped.
QString Roff(const QString& text);

}  // namespace vilkkula::cli
