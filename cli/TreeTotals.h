#pragma once

// How many files and how many bytes a transfer of several files moves, as
// vilkkula-cli tells it.

#include <QString>

namespace vilkkula::cli {

QString FilesAndSize(qsizetype files, qint64 size);

}  // namespace vilkkula::cli
