/*
 * Turns a file count and byte total into one translated phrase.
 */
#include "TreeTotals.h"

#include "ProgressBoard.h"

#include <QCoreApplication>

namespace vilkkula::cli {

// The count, narrowed to int for %n, also picks the translation's plural form.
QString FilesAndSize(qsizetype files, qint64 size) {
  return QCoreApplication::translate("TreeTotals", "files: %n, %1", nullptr, int(files)).arg(SizeText(size));
}

}  // namespace vilkkula::cli
