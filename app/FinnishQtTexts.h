#pragma once

// Qt's own texts in the window (the buttons of its boxes, its file dialogs
// and their questions) in Finnish, as every other text of the window is,
// whatever the system's language. The translations are Qt's own, from
// where Qt keeps them; without them the texts stay English.

#include <QTranslator>

namespace vilkkula {

class FinnishQtTexts {
 public:
  // Installs the translations on the application for this object's life.
  FinnishQtTexts();
  ~FinnishQtTexts();
  FinnishQtTexts(const FinnishQtTexts&) = delete;
  FinnishQtTexts& operator=(const FinnishQtTexts&) = delete;

  bool Loaded() const { return m_loaded; }

 private:
  QTranslator m_translator;
  bool m_loaded = false;
};

}  // namespace vilkkula
