#pragma once

// The sending side of the extension on one connection of a server: it offers
// a file, answers the receiver's request once its owner has decided, checks
// the receiver's prefix against the file, streams the rest as fast as the
// connection takes it while hashing it, and learns from the receiver whether
// the whole file arrived intact. Both programs use it; each decides for
// itself whom it serves and when it asks its user.

#include "ExtensionPackets.h"
#include "HashCheckpoints.h"
#include "PrefixChecks.h"
#include "ProgressReport.h"
#include "ServerEndpoint.h"

#include <QIODevice>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace vilkkula {

// A file a sender serves: its name on the wire, its size when it was
// opened, how to read it, and the hash states kept while it is read from its
// start, which every upload of it shares, as they share the checks of
// resume requests against it.
struct ServedFile {
  QByteArray Name;
  qint64 Size = 0;
  std::function<std::unique_ptr<QIODevice>()> NewReader;
  HashCheckpoints Checkpoints;
  PrefixChecks Checks{NewReader, Checkpoints};
};

class Upload final : public QObject {
 public:
  // The payload of one data packet; the receiver may ask for less.
  static constexpr qint32 kChunk = 1024 * 1024;
  // A request that takes less in a packet is refused as one that cannot be
  // read.
  static constexpr qint32 kSmallestChunk = 4096;

  enum class End {
    Delivered,         // the receiver has every byte and, when the two verify, the same digest
    Mismatch,          // the receiver's digest differs from the file's
    Incomplete,        // the receiver counted another number of bytes
    StoppedHere,       // this side stopped it
    StoppedByReceiver, // the receiver stopped it
    ReadFailed,        // the file could not be read
    ConnectionLost,    // the connection went while the transfer ran
    ReceiverBrokeRules, // the receiver reported bytes it cannot have
  };

  Upload(TSimpleTCPServerm& server, TSimpleTCPServerClient& client);
  ~Upload() override;

  TSimpleTCPServerClient* Connection() const { return m_client; }
  bool Verifies() const;
  // An offer waits for its answer, or a transfer runs or waits for the
  // receiver's verdict.
  bool Busy() const { return m_state != State::Idle || m_checking; }
  bool Sending() const { return m_state == State::Sending || m_state == State::AwaitingResult; }
  const std::shared_ptr<ServedFile>& File() const { return m_file; }
  // Where in the file the transfer stands: every byte before it has been
  // handed to the connection.
  qint64 Position() const { return m_position; }
  // What the receiver has of the file, as far as this side knows: its
  // reports, when the two agreed on them; otherwise what was handed over.
  qint64 Acknowledged() const { return m_reports ? m_acknowledged.Have() : m_position; }
  bool ReceiverReports() const { return m_reports; }
  // The secret given to the receiver with the last Start, empty when the
  // two did not agree on automatic resume: a request that resumes this
  // transfer by itself carries it.
  const QByteArray& ResumeToken() const { return m_token; }
  // Whether the last prefix check compared the receiver's digest with the
  // file (rather than taking the receiver at its word).
  bool PrefixWasChecked() const { return m_prefixChecked; }
  // The SHA-256 of the file as this transfer sent it, when the two verify;
  // after End::Delivered it is the digest the receiver found too.
  QByteArray Digest() const { return m_hash ? m_hash->Digest() : QByteArray(); }

  void Offer(std::shared_ptr<ServedFile> file);

  // Whether request's first bytes are those of file: the hash state at
  // request.Offset when they are (an empty state when the two do not
  // verify), nothing when they are not or the file cannot be read. The
  // answer comes later, never from within this call. Awaited: the request
  // carries the token of a broken transfer that is waited for; its check
  // never waits behind others' (the file's Checks).
  using PrefixChecked = std::function<void(std::optional<Sha256> prefix, RefuseReason why)>;
  void CheckPrefix(const ExtRequest& request, std::shared_ptr<ServedFile> file, PrefixChecked done,
                   bool awaited = false);
  // Starts sending file from request.Offset, prefix being the hash state
  // there (CheckPrefix's answer).
  void Start(const ExtRequest& request, std::shared_ptr<ServedFile> file, Sha256 prefix);
  void Refuse(RefuseReason reason);
  // Ends the running transfer from this side.
  void Stop();

  // A packet of the extension from this connection's peer.
  void HandlePacket(qint32 id, const QByteArray& payload);
  // The connection has gone: nothing is sent any more.
  void ConnectionLost();

  // The receiver asks for a file: in answer to this side's offer
  // (answersOffer), or on its own to resume. The owner answers with
  // CheckPrefix and Start, or Refuse, now or later.
  std::function<void(const ExtRequest& request, bool answersOffer)> OnRequest;
  std::function<void()> OnDeclined;
  std::function<void(qint64 offset)> OnStarted;
  std::function<void(End end)> OnEnded;
  // The receiver reported more of the file (Acknowledged grew).
  std::function<void()> OnAcknowledged;

 private:
  enum class State { Idle, Offered, Sending, AwaitingResult };

  void Pump();
  void PrefixHashed(const std::optional<Sha256>& state, const QByteArray& expected, const PrefixChecked& done);
  // Runs a turn of the event loop on the upload's behalf: nothing it raises
  // escapes; the transfer ends instead (Fault).
  template <class Action>
  void Guarded(Action&& action) noexcept {
    try {
      action();
    } catch (...) {
      Fault();
    }
  }
  void Fault() noexcept;
  void SendEnd();
  void Finish(End end);
  void HandleResult(const QByteArray& payload);
  void SendControl(qint32 id, const QByteArray& payload);
  // A report of the receiver's progress; one it cannot have ends the transfer.
  void TakeProgress(const QByteArray& payload);

  TSimpleTCPServerm& m_server;
  TSimpleTCPServerClient* m_client;
  State m_state = State::Idle;
  std::shared_ptr<ServedFile> m_file;
  std::unique_ptr<QIODevice> m_reader;
  std::optional<CheckpointedHash> m_hash;
  qint64 m_position = 0;
  qint64 m_chunk = kChunk;
  quint64 m_run = 0;   // counts transfers, so a late turn of an ended one does nothing
  std::unique_ptr<PrefixChecks::Ticket> m_prefixCheck;  // the running check, abandoned with it
  bool m_checking = false;  // a request's prefix is being checked
  QByteArray m_token;
  bool m_prefixChecked = false;
  bool m_answeredOffer = false;  // the request being answered answers this side's offer
  bool m_reports = false;        // the receiver of the running transfer reports its progress
  vilkkula::Acknowledged m_acknowledged;
};

// An upload owned by whoever serves the file. It is deleted once the event
// loop is back, since its owner often lets go of it from its own events.
struct UploadLaterDelete {
  void operator()(Upload* upload) const { upload->deleteLater(); }
};
using UploadPtr = std::unique_ptr<Upload, UploadLaterDelete>;
UploadPtr NewUpload(TSimpleTCPServerm& server, TSimpleTCPServerClient& client);

}  // namespace vilkkula
