#pragma once

// vilkkula-cli speaks Finnish when the locale says Finnish, English
// otherwise; the Finnish texts come from its translation file.

#include <QTranslator>

namespace vilkkula::cli {

// Whether the first locale variable that is set (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG, as gettext reads them) begins with "fi".
bool LocaleIsFinnish();

// Loads the Finnish texts into translator and installs it when the locale
// is Finnish: from beside the program (a build) or from where the package
// puts them. Without the file the program speaks English.
void InstallLanguage(QTranslator& translator);

}  // namespace vilkkula::cli
