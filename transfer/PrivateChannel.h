#pragma once

// The byte filter that makes one connection between two Vilkkula programs
// private. Set on the connection the moment the hellos agree on it, it
// first passes the frames still in clear (the registration) until the
// exchange's own message arrives, sends its own, and then carries every
// byte both ways inside TLS 1.3 whose external pre-shared key comes from
// the exchange: CPace on the sender's code, or the secret of a remembered
// pair. TLS keeps its (EC)DHE key exchange, so a key found later opens no
// recorded session. What the program sends before TLS is up waits in the
// filter. docs/protocol.md describes the exchange and its key schedule.

#include "CPace.h"
#include "PairStore.h"
#include "PrivatePackets.h"
#include "SocketLayer.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace vilkkula {

// How a connection's privacy ended up; reported once, as it is settled.
struct PrivateOutcome {
  enum class Kind {
    Private,       // TLS is up: everything from here on is private
    WrongCode,     // the keys differ: the codes were not the same (or the handshake was tampered with)
    PairBroken,    // a remembered pair's keys differ: one side forgot or was replaced
    ChangedKey,    // the peer's name is remembered with another key
    NotPaired,     // the peer asked for a pair this side does not remember
    NoCode,        // the receiver had no code to answer with
    PeerRefused,   // the peer refused (PeerReason)
    Malformed,     // the peer broke the exchange's rules
    Broken,        // TLS failed once up: a byte was changed on the way, or the peer broke it
  };
  Kind What = Kind::Private;
  QByteArray PeerName;        // as announced, once known
  bool WithCode = false;      // keyed from the code (a new pair), not a remembered one
  qint32 PeerReason = 0;
  QString Detail;             // for the log: what TLS said, what could not be stored
};

// The side of a program that makes its connections private.
struct PrivateParty {
  bool Sender = false;
  QByteArray Name;   // this program's name, as peers see it
  std::shared_ptr<const PairStore> Pairs;
  // The sender's code now; the receiver's code for a sender it is not
  // paired with, asked for only then (it may ask its user). Empty: none.
  std::function<QByteArray()> Code;
  // Once per connection. Runs inside the socket's handling: it records and
  // tells, it must not close the connection.
  std::function<void(const PrivateOutcome&)> OnOutcome;
};

class PrivateChannel final : public ByteFilter {
 public:
  // peerAddress: dotted, remembered with a new pair.
  PrivateChannel(PrivateParty party, QByteArray peerAddress);
  ~PrivateChannel() override;

  bool Start(QByteArray& wire) override;
  bool Outgoing(const char* data, qint64 count, QByteArray& wire) override;
  bool Incoming(const char* data, qint64 count, ByteQueue& plain, QByteArray& wire) override;
  void Ended() override;

 private:
  struct Tls;

  bool Clear(const char* data, qint64 count, ByteQueue& plain, QByteArray& wire);
  bool Exchange(qint32 id, QByteArray& wire);
  bool SenderAnswered(const QByteArray& payload, QByteArray& wire);
  bool ReceiverStarted(const QByteArray& payload, QByteArray& wire);
  bool Refuse(PrivateRefusal reason, PrivateOutcome::Kind kind, QByteArray& wire);
  bool StartTls(const QByteArray& psk, QByteArray& wire);
  bool Secure(const char* data, qint64 count, ByteQueue& plain, QByteArray& wire);
  bool Unseal(ByteQueue& plain, QByteArray& wire);
  void Established();
  bool Fail(PrivateOutcome::Kind kind, const QString& detail = {});
  void Report(PrivateOutcome::Kind kind, const QString& detail);

  PrivateParty m_party;
  QByteArray m_peerAddress;
  QByteArray m_ownKeyId;
  QByteArray m_sessionId;
  QByteArray m_ownElement;
  QByteArray m_ownData;
  std::unique_ptr<cpace::Exchange> m_cpace;
  PrivateOutcome m_outcome;
  QByteArray m_peerKeyId;
  bool m_reported = false;
  bool m_failed = false;

  // Frames in clear before the exchange: the header being read, what is
  // left of a frame passed on, and the exchange's own frame being gathered.
  QByteArray m_header;
  qint64 m_passing = 0;
  qint32 m_gatheringId = 0;
  qint64 m_gatheringLeft = 0;
  QByteArray m_gathered;

  std::unique_ptr<Tls> m_tls;
  bool m_peerTlsSeen = false;
  bool m_up = false;
  // The sender's handshake flight is out: what it sends follows it at once.
  bool m_answering = false;
  QByteArray m_waiting;  // the program's bytes until TLS is up
};

// HKDF-SHA-256 (RFC 5869) to 32 bytes.
QByteArray DeriveKey(const QByteArray& secret, const QByteArray& salt, const QByteArray& info);

}  // namespace vilkkula
