#pragma once

// The resume token of a partial file, kept beside it so that the download
// can be resumed without the sender's user being asked even by a program
// started anew ("Avaa", `--resume`): a hidden file `.NAME.vilkkula-resume`
// in the partial file's folder, readable by its owner alone (mode 0600),
// removed once the file is whole.

#include <QByteArray>
#include <QString>

#include <optional>

namespace vilkkula {

struct KeptResumeToken {
  QByteArray Name;   // the file name the transfer was asked for
  QByteArray Token;  // kResumeTokenSize bytes
};

// Where the token of the partial file at path is kept.
QString ResumeTokenPath(const QString& partialPath);
// Writes it; false when it could not be (the download goes on all the same:
// only a resume after a restart would be asked about).
bool KeepResumeToken(const QString& partialPath, const KeptResumeToken& kept);
// The token kept for path, nothing when there is none or it cannot be read.
std::optional<KeptResumeToken> KeptResumeTokenOf(const QString& partialPath);
void ForgetResumeToken(const QString& partialPath);

}  // namespace vilkkula
