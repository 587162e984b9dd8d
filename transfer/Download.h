#pragma once

// The receiving side of the extension on a client: it asks for a file (in
// answer to an offer, or on its own to resume), writes what arrives through
// its owner's writer while hashing it, never beyond the size agreed, and at
// the end compares its digest with the sender's and tells the sender. Both
// programs use it; each decides where the bytes go and what to tell its user.

#include "ClientEndpoint.h"
#include "ExtensionPackets.h"
#include "ProgressReport.h"
#include "Sha256.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace vilkkula {

class Download final : public QObject {
 public:
  // The largest data payload this side asks for: memory for one packet.
  static constexpr qint32 kMaxChunk = 1024 * 1024;

  enum class End {
    Verified,          // every byte, and the sender's digest equals this side's
    Complete,          // every byte; the two did not agree to verify
    Mismatch,          // the digests differ: the file is not the one sent
    Incomplete,        // the sender ended before or beyond the size
    WriteFailed,       // the owner's writer failed (its reason in Detail)
    StoppedHere,       // this side stopped it
    StoppedBySender,   // the sender stopped it
    SenderCannotRead,  // the sender could not read its file
    Refused,           // the sender said no (the reason in Refusal)
    ProtocolError,     // the sender broke the extension's rules (Detail says how)
    ConnectionLost,    // the connection went while it ran
  };

  // Appends bytes where the download goes; the reason when that failed.
  using Writer = std::function<QString(const QByteArray& bytes)>;

  explicit Download(TSimpleTCPClientm& client);
  ~Download() override;

  bool Verifies() const { return m_client.Agreed(kCapSha256); }
  // A request waits for its answer, or the file is coming.
  bool Running() const { return m_state == State::Requested || m_state == State::Receiving; }
  bool Receiving() const { return m_state == State::Receiving; }
  // The file's size, once the sender has started; the bytes this side has.
  qint64 Size() const { return m_size; }
  qint64 Have() const { return m_hash.Length(); }
  // The hash of the bytes this side has: what a resume after a break asks with.
  const Sha256& Hash() const { return m_hash; }

  // What the last request asked for, and why the sender refused it.
  const QByteArray& Name() const { return m_name; }
  RefuseReason Refusal() const { return m_refusal; }
  const QString& Detail() const { return m_detail; }

  // Asks for the file name from the offset that prefix covers (the hash of
  // the bytes this side has of it; the empty hash for none). What arrives
  // goes to write.
  void Request(const QByteArray& name, Sha256 prefix, Writer write);
  // The token the sender gave with the last Start, for a resume of name:
  // one this side kept from before (a partial file from an earlier run).
  void SetResumeToken(const QByteArray& name, const QByteArray& token);
  const QByteArray& ResumeToken() const { return m_token; }
  // Whether the sender said, with its Start, that it checked the prefix.
  bool PrefixChecked() const { return m_prefixChecked; }
  // Answers an offer with no.
  void Decline();
  // Ends the running download from this side.
  void Stop();
  // Tells the sender that this side stops, as its connection is about to
  // close: nothing more happens here, nor is anything told (the user who
  // closes knows why).
  void StopAndLeave();

  // A packet of the extension that reached the client's application.
  void HandlePacket(qint32 id, const QByteArray& payload);
  void ConnectionLost();

  std::function<void(const ExtOffer& offer)> OnOffer;
  std::function<void(qint64 offset, qint64 size)> OnStarted;
  std::function<void(qint64 count)> OnData;
  std::function<void(End end)> OnEnded;
  // The sender gave a token to resume this transfer with, to keep with the
  // partial file.
  std::function<void(const QByteArray& token)> OnResumeToken;

 private:
  enum class State {
    Idle,
    Requested,  // a request waits for the sender's answer
    Receiving,  // data comes until the sender's end
    Stopping,   // this side stopped: what still comes is dropped until the sender's stop
  };

  void Started(const QByteArray& payload);
  void Data(const QByteArray& payload);
  void Ended(const QByteArray& payload);
  void SenderStopped(const QByteArray& payload);
  // Ends with a failure of the sender's making, telling the sender.
  void Violation(const QString& detail);
  void StopWith(StopReason reason, End end);
  void Finish(End end, State next = State::Idle);
  void Send(qint32 id, const QByteArray& payload);
  // Tells the sender what this side has, when the two agreed on that and
  // the last report is old enough; otherwise once it is, if no data comes
  // meanwhile, so that the last bytes before a pause are told too.
  void ReportProgress();

  TSimpleTCPClientm& m_client;
  State m_state = State::Idle;
  QByteArray m_name;
  Writer m_write;
  Sha256 m_hash;
  qint64 m_offset = 0;
  qint64 m_size = 0;
  RefuseReason m_refusal = RefuseReason::NotOffered;
  QString m_detail;
  bool m_prefixChecked = false;
  QByteArray m_token;      // the sender's secret for resuming m_tokenName
  QByteArray m_tokenName;
  std::function<void()> m_pending;  // a request that waits for the end of a stopped transfer
  QElapsedTimer m_lastReport;
  qint64 m_reported = 0;  // the bytes the last report told
  QTimer m_reportLater;
};

}  // namespace vilkkula
