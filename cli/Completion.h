#pragma once

// Shell completion scripts for vilkkula-cli, made from its option table so
// that they never offer other than the program takes.

#include <QString>

namespace vilkkula::cli {

// The script for shell ("bash", "zsh" or "fish"); empty for another.
QString CompletionScript(const QString& shell);

}  // namespace vilkkula::cli
