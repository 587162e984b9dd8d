#pragma once

// The receiving side of a transfer of several files and folders on a
// client: takes the manifest offered, asks for the tree, writes each file
// through a TreeWriter while hashing it, checks it against the sender's
// SHA-256 and has the writer name it, and at the end tells the sender
// which files failed. After a break it asks to go on at the file and the
// offset where it stopped, with the hash of what it has of that file.

#include "ClientEndpoint.h"
#include "ProgressReport.h"
#include "Sha256.h"
#include "TreePackets.h"
#include "TreeWriter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace vilkkula {

class TreeDownload final : public QObject {
 public:
  static constexpr qint32 kMaxChunk = 1024 * 1024;

  enum class End {
    Complete,        // every file arrived (checked, when the two verify)
    SomeFailed,      // the files in Failed() did not; the rest did
    WriteFailed,     // the writer failed (Detail says how)
    StoppedHere,
    StoppedBySender,
    Refused,         // the sender said no (Refusal says why)
    ProtocolError,   // the sender broke the rules (Detail says how)
    ConnectionLost,
  };

  struct Failure {
    quint32 Index = 0;
    QString Why;
  };

  explicit TreeDownload(TSimpleTCPClientm& client);
  ~TreeDownload() override;

  bool Verifies() const { return m_client.Agreed(kCapSha256); }
  bool Running() const { return m_state == State::Requested || m_state == State::Receiving; }
  // A tree was asked for and has not ended: what a resume goes on with.
  bool Unfinished() const { return m_writer != nullptr && m_state != State::Done; }
  const TreeManifest& Manifest() const { return m_manifest; }
  const std::vector<Failure>& Failed() const { return m_failed; }
  RefuseReason Refusal() const { return m_refusal; }
  const QString& Detail() const { return m_detail; }
  // The bytes of all files this side has.
  qint64 Have() const { return m_have; }
  // Where this side stands in the tree, in the manifest's order: the bytes
  // of the files before the one it is on, and what it has of that one. A
  // file that failed counts whole once passed. What progress reports tell.
  qint64 Position() const;
  // Where a resume asks from: the entry and the offset in it.
  quint32 ResumeIndex() const { return m_current >= 0 ? quint32(m_current) : NextFileFrom(m_next); }
  qint64 ResumeOffset() const { return m_current >= 0 ? m_hash.Length() : 0; }

  // Asks for the offered tree, which goes to writer.
  void Request(std::unique_ptr<TreeWriter> writer);
  // Asks to go on where the last connection broke off.
  void Resume();
  void Decline();
  void Stop();
  // This side goes away (the connection is closed next): the sender is told
  // at once, and nothing is reported here; the tree stays unfinished, so
  // that its owner tells what came.
  void StopAndLeave();

  // A packet of the extension that reached the client's application.
  void HandlePacket(qint32 id, const QByteArray& payload);
  void ConnectionLost();
  // Whether a packet of the extension is this download's business rather
  // than a single file's.
  bool Owns(qint32 id) const;

  // The manifest offered, or why the offer was declined by itself.
  std::function<void(const TreeManifest& manifest)> OnOffer;
  std::function<void(const QString& why)> OnBadOffer;
  std::function<void(quint32 index, qint64 offset)> OnStarted;
  std::function<void(qint64 count)> OnData;
  std::function<void(quint32 index, const QString& failure)> OnFileDone;  // an empty failure: the file is in
  std::function<void(End end)> OnEnded;

 private:
  enum class State {
    Idle,
    Offered,    // a manifest waits for the owner's answer
    Requested,  // a request waits for the sender's answer
    Receiving,
    Stopping,   // what still comes is dropped until the sender's stop
    Broken,     // the connection went; Resume goes on
    Done,
  };

  void SendRequest();
  void Started(const QByteArray& payload);
  void FileBegins(const QByteArray& payload);
  void Data(const QByteArray& payload);
  void FileEnds(const QByteArray& payload);
  void Files(const QByteArray& payload);
  // The steps of one file; false once the transfer has stopped.
  bool OpenFile(quint32 index, qint64 offset);
  bool TakeData(const char* data, qint64 count);
  bool CloseFile(quint32 index, const std::optional<QByteArray>& digest);
  void Skipped(const QByteArray& payload);
  void TreeEnds();
  void FileFailed(const QString& why);
  // The first file at or after index.
  quint32 NextFileFrom(quint32 index) const;
  void Violation(const QString& detail);
  void StopWith(StopReason reason, End end);
  void Finish(End end, State next);
  void Send(qint32 id, const QByteArray& payload);
  // Tells the sender the Position, at most every kProgressIntervalMs.
  void ReportProgress();

  TSimpleTCPClientm& m_client;
  State m_state = State::Idle;
  TreeManifest m_manifest;
  QByteArray m_offer;  // as it came, for its digest
  std::unique_ptr<TreeWriter> m_writer;

  // Where the tree stands: files before m_next are done (in or failed);
  // m_current is the file coming, -1 between files.
  quint32 m_next = 0;
  qint64 m_current = -1;
  std::optional<quint32> m_resumeIndex;  // what the request asked for, until the Start
  qint64 m_requestOffset = 0;
  Sha256 m_hash;  // of the current file from its start
  qint64 m_have = 0;
  qint32 m_chunk = 0;
  std::vector<Failure> m_failed;
  RefuseReason m_refusal = RefuseReason::NotOffered;
  QString m_detail;
  std::vector<qint64> m_sizeBefore;  // the bytes of the files before each entry
  QTimer m_reportLater;
  QElapsedTimer m_lastReport;
  qint64 m_reported = 0;  // the Position the last report told
};

}  // namespace vilkkula
