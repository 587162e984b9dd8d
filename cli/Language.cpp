/*
 * Chooses between Finnish and the built-in texts from the environment, and installs the
 * translation from the first folder where it loads.
 */
#include "Language.h"

#include <QCoreApplication>
#include <QDir>

namespace vilkkula::cli {

bool LocaleIsFinnish() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QByteArray value = qgetenv(variable);
    // The first non-empty variable decides alone: LANGUAGE=en with LANG=fi_FI.UTF-8 does not give
    // Finnish.
    if (!value.isEmpty()) return value.startsWith("fi");
  }
  return false;
}

void InstallLanguage(QTranslator& translator) {
  if (!LocaleIsFinnish()) return;
  const QString programFolder = QCoreApplication::applicationDirPath();
  for (const QString& folder : {programFolder, programFolder + QStringLiteral("/../share/vilkkula/translations")}) {
    if (translator.load(QStringLiteral("vilkkula-cli_fi"), QDir::cleanPath(folder))) {
      QCoreApplication::installTranslator(&translator);
      return;
    }
  }
}

}  // namespace vilkkula::cli
