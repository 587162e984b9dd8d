/*
 * Installs Qt's Finnish translator on the application if its catalogue loads; the same flag makes
 * the destructor remove it, before the member translator itself is destroyed.
 */
#include "FinnishQtTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

namespace vilkkula {

FinnishQtTexts::FinnishQtTexts() {
  m_loaded = m_translator.load(QLocale(QLocale::Finnish, QLocale::Finland), QStringLiteral("qtbase"),
                               QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  if (m_loaded) QCoreApplication::installTranslator(&m_translator);
}

FinnishQtTexts::~FinnishQtTexts() {
  if (m_loaded) QCoreApplication::removeTranslator(&m_translator);
}

}  // namespace vilkkula
