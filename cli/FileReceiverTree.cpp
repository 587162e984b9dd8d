// vilkkula-cli receive, for several files and folders from a Vilkkula
// sender: everything offered goes into the output folder under its own
// names, each file checked on its own, and a break resumes at the file and
// offset where it stopped.

#include "FileReceiver.h"

#include "FileUnit.h"
#include "TreeTotals.h"
#include "TreeWriter.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace vilkkula::cli {

namespace {

// The files that failed named one by one up to this many; the rest counted.
constexpr qsizetype kMostFailuresTold = 20;

// An empty list gives an empty string. The bytes are read as UTF-8.
QString Names(const std::vector<QByteArray>& names) {
  QStringList shown;
  for (const QByteArray& name : names) shown << QString::fromUtf8(name);
  return shown.join(QStringLiteral(", "));
}

}  // namespace

// The bounds check must come before the indexing: a resume index equal to the number of entries
// means that no file is left to continue. With 3 entries, index 1 and offset 4096 name the second
// file "at 4096", while index 3 gives "from the end".
QString FileReceiver::TreePositionText() const {
  const TreeManifest& manifest = m_tree.Manifest();
  if (m_tree.ResumeIndex() >= manifest.Entries.size()) return tr("from the end");
  return tr("from the file %1 at %2")
      .arg(QString::fromUtf8(manifest.Entries[m_tree.ResumeIndex()].Joined()))
      .arg(m_tree.ResumeOffset());
}

// The handlers capture this object and are kept in its own member m_tree. They have to be in place
// before the download reports anything.
void FileReceiver::SetUpTree() {
  m_tree.OnOffer = [this](const TreeManifest& manifest) { HandleTreeOffer(manifest); };
  m_tree.OnBadOffer = [this](const QString& why) {
    Fail(tr("the list the sender offered was refused, and nothing was written: %1").arg(why));
  };
  m_tree.OnStarted = [this](quint32 index, qint64 offset) { HandleTreeStarted(index, offset); };
  m_tree.OnData = [this](qint64 count) {
    // The two calls measure differently: the reconnection gets the total held so far, the progress
    // line only the bytes just added.
    m_reconnection.Advanced(m_tree.Have(), 0);
    m_console.AdvanceProgress(count);
  };
  m_tree.OnFileDone = [this](quint32 index, const QString& failure) { HandleTreeFileDone(index, failure); };
  m_tree.OnEnded = [this](vilkkula::TreeDownload::End end) { HandleTreeEnd(end); };
}

// Each way through answers the sender once, with Decline or with Request. The checks run from
// cheapest to costliest, so nothing is created on disk for an offer that is turned down early.
void FileReceiver::HandleTreeOffer(const TreeManifest& manifest) {
  m_treeTotals = FilesAndSize(manifest.FileCount(), manifest.TotalSize);
  if (m_phase != Phase::Waiting || !m_options.Resume.isEmpty()) {
    m_console.Info(tr("Declining the offer: %1").arg(m_treeTotals));  // resuming, or one offer is enough
    m_tree.Decline();
    return;
  }
  m_console.Info(tr("New files to download: %1: %2").arg(m_treeTotals, Names(manifest.TopNames)));
  QJsonArray names;
  for (const QByteArray& name : manifest.TopNames) names.append(QString::fromUtf8(name));
  m_console.Event(QStringLiteral("offer"), {{QStringLiteral("names"), names},
                                            {QStringLiteral("files"), qint64(manifest.FileCount())},
                                            {QStringLiteral("size"), manifest.TotalSize}});
  // The sender gets its answer before Fail reports the error on this side.
  if (!QFileInfo(m_options.Output).isDir()) {
    m_tree.Decline();
    Fail(tr("several files can be saved only into a folder; %1 is not a folder").arg(m_options.Output));
    return;
  }
  TreeWriter::Created created = TreeWriter::Create(m_options.Output, manifest, m_options.Overwrite);
  // Without a Writer nothing can be saved, and Error then holds the reason to show.
  if (!created.Writer) {
    m_tree.Decline();
    Fail(created.Error);
    return;
  }
  // The writer's top names run parallel to those of the manifest, so the same index compares what
  // was offered with what it is saved as. Only the names that differ are told.
  for (size_t top = 0; top < manifest.TopNames.size(); ++top) {
    if (created.Writer->TopNames()[top] == manifest.TopNames[top]) continue;
    m_console.Info(tr("%1 exists already; saving as %2")
                       .arg(QString::fromUtf8(manifest.TopNames[top]),
                            QString::fromUtf8(created.Writer->TopNames()[top])));
  }
  m_console.Info(tr("Saving into the folder %1 (each file as NAME.part until it is checked)").arg(m_options.Output));
  m_resumesByItself = m_client.Agreed(kCapAutoResume);
  // Leaving Waiting before the request goes out makes the check at the top decline any later
  // offer.
  m_phase = Phase::Asking;
  // The download owns the writer from here on and created.Writer is empty, so the comparison of
  // names above has to come first.
  m_tree.Request(std::move(created.Writer));
}

// A start during an active reconnection continues the old transfer: the phase, the note and the
// silence watch are restored, and the progress keeps its count. Only a first start sets the
// progress up, from 0 of the size of the whole tree.
void FileReceiver::HandleTreeStarted(quint32, qint64) {
  if (m_reconnection.Active()) {
    m_reconnection.Recovered();
    m_console.SetProgressNote({});
    m_phase = Phase::Receiving;
    m_silence.Arm();
    return;
  }
  StartReceiving(m_tree.Manifest().TotalSize, 0);
}

// Every failed file is named, up to a bound: a hostile sender could skip
// them all.
void FileReceiver::HandleTreeFileDone(quint32 index, const QString& failure) {
  if (failure.isEmpty()) return;
  // The event goes out for each failed file, ahead of the bound below, so a program reading the
  // events gets the full list even when the text stops.
  m_console.Event(QStringLiteral("file-failed"),
                  {{QStringLiteral("path"), QString::fromUtf8(m_tree.Manifest().Entries[index].Joined())},
                   {QStringLiteral("message"), failure}});
  // The count is compared before it grows: failures 1 to 20 see 0 to 19 and are told, the 21st
  // sees 20 and is not.
  if (m_treeFailuresTold++ >= kMostFailuresTold) return;
  m_console.Info(tr("The file %1 failed: %2")
                     .arg(QString::fromUtf8(m_tree.Manifest().Entries[index].Joined()), failure));
}

// Complete and SomeFailed both enter Received and wait for delivery. The other ends finish the
// session at once, except a lost connection, which changes nothing here.
void FileReceiver::HandleTreeEnd(vilkkula::TreeDownload::End end) {
  using End = vilkkula::TreeDownload::End;
  switch (end) {
    case End::Complete:
      m_silence.Disarm();
      m_console.CompleteProgress();
      m_phase = Phase::Received;
      m_console.Info(tr("Files received: %1 into the folder %2").arg(m_treeTotals, m_options.Output) +
                     (m_tree.Verifies() ? tr(" (SHA-256 checked)") : QString()));
      m_console.Event(QStringLiteral("complete"), {{QStringLiteral("path"), m_options.Output},
                                                   {QStringLiteral("files"), qint64(m_tree.Manifest().FileCount())},
                                                   {QStringLiteral("size"), m_tree.Manifest().TotalSize}});
      WaitForDelivery();
      return;
    case End::SomeFailed: {
      m_silence.Disarm();
      m_console.EndProgress();
      QStringList names;
      for (const vilkkula::TreeDownload::Failure& failure : m_tree.Failed()) {
        // With 23 failures the list holds 20 names and "and 3 more"; with exactly 20 the loop runs
        // out first and no remainder is added.
        if (names.size() == kMostFailuresTold) {
          names << tr("and %1 more").arg(m_tree.Failed().size() - kMostFailuresTold);
          break;
        }
        names << QString::fromUtf8(m_tree.Manifest().Entries[failure.Index].Joined());
      }
      // The sender must hear which failed before this side goes.
      m_phase = Phase::Received;
      // Code and message are stored instead of being passed to Fail, which would end things before
      // the sender has heard the result.
      m_receivedCode = kFailed;
      m_receivedMessage = tr("%1 files did not arrive intact: %2; the others were saved")
                              .arg(m_tree.Failed().size())
                              .arg(names.join(QStringLiteral(", ")));
      WaitForDelivery();
      return;
    }
    case End::WriteFailed:
      Fail(tr("saving failed: %1").arg(m_tree.Detail()));
      return;
    case End::StoppedHere:
      Finish(kInterrupted, tr("interrupted"));
      return;
    case End::StoppedBySender:
      Fail(m_tree.Detail().isEmpty() ? tr("the sender stopped sending midway")
                                     : tr("the sender stopped sending midway: %1").arg(m_tree.Detail()));
      return;
    case End::ProtocolError:
      Fail(tr("the sender broke the rules of the transfer (%1)").arg(m_tree.Detail()));
      return;
    case End::Refused:
      switch (m_tree.Refusal()) {
        case RefuseReason::Changed:
          Fail(tr("the sender's files have changed, so the transfer cannot go on"));
          return;
        case RefuseReason::Busy:
          Fail(tr("the sender is already sending to this receiver"));
          return;
        case RefuseReason::Unreadable:
          Fail(tr("the sender cannot read its file"));
          return;
        // Covers the refusal reasons without a text of their own, NotOffered and Declined among
        // them.
        default:
          Fail(tr("the sender no longer offers these files"));
          return;
      }
    case End::ConnectionLost:
      return;  // the disconnect decides what follows
  }
}

}  // namespace vilkkula::cli
