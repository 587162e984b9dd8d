#include "PrivateChannel.h"

#include "PacketFrame.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>

namespace vilkkula {

namespace {

// What binds the exchange to this protocol.
constexpr char kChannel[] = "Vilkkula private 1";
constexpr char kCodeIdentity[] = "vilkkula code";
constexpr char kPairIdentity[] = "vilkkula pair";
constexpr char kPairExporterLabel[] = "EXPORTER-Vilkkula-pair";
// The exchange's frames are small; one claiming more is broken.
constexpr qint64 kMaxExchangeFrame = 1024;
// The program's bytes that may wait for TLS; far above a registration's
// answer and an offer.
constexpr qsizetype kMaxWaiting = 1024 * 1024;
// Both suites hash with SHA-256, as the pre-shared key is made for.
constexpr char kSuites[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr unsigned char kAes128GcmSha256[] = {0x13, 0x01};

QByteArray Hmac(const QByteArray& key, const QByteArray& message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.constData()),
                                quint64(message.size()));
  QByteArray mac(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
  sodium_memzero(&state, sizeof state);
  return mac;
}

QByteArray Frame(qint32 id, const QByteArray& payload) {
  return EncodeFrame(MakePacket(qint32(payload.size()), id, payload));
}

QString TlsErrors() {
  QString text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.isEmpty()) text += QStringLiteral("; ");
    text += QString::fromLatin1(buffer);
  }
  return text;
}

}  // namespace

QByteArray DeriveKey(const QByteArray& secret, const QByteArray& salt, const QByteArray& info) {
  if (sodium_init() < 0) return {};
  const QByteArray prk = Hmac(salt.isEmpty() ? QByteArray(32, '\0') : salt, secret);
  return Hmac(prk, info + char(1));
}

// One TLS 1.3 session over memory: the wire goes in and out as bytes.
struct PrivateChannel::Tls {
  SSL_CTX* Context = nullptr;
  SSL* Ssl = nullptr;
  BIO* In = nullptr;   // owned by Ssl
  BIO* Out = nullptr;  // owned by Ssl
  // Records go straight from TLS to here, not through a memory BIO: one
  // copy less of every byte sent.
  BIO_METHOD* OutMethod = nullptr;
  QByteArray Sealed;
  // And TLS reads the received bytes where they lie, not from a memory BIO
  // they were first copied into: one copy less of every byte received.
  BIO_METHOD* InMethod = nullptr;
  const char* Arrived = nullptr;
  qint64 ArrivedCount = 0;
  QByteArray Unread;  // what TLS left of the bytes before, read first
  QByteArray Psk;
  QByteArray Identity;

  ~Tls() {
    if (Ssl) SSL_free(Ssl);
    if (Context) SSL_CTX_free(Context);
    if (OutMethod) BIO_meth_free(OutMethod);
    if (InMethod) BIO_meth_free(InMethod);
    sodium_memzero(Psk.data(), size_t(Psk.size()));
  }

  static int ReadArrived(BIO* bio, char* data, int count) {
    Tls* tls = static_cast<Tls*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (count <= 0) return 0;
    if (!tls->Unread.isEmpty()) {
      const int part = int(std::min<qsizetype>(count, tls->Unread.size()));
      memcpy(data, tls->Unread.constData(), size_t(part));
      tls->Unread.remove(0, part);
      return part;
    }
    if (tls->ArrivedCount == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    const int part = int(std::min<qint64>(count, tls->ArrivedCount));
    memcpy(data, tls->Arrived, size_t(part));
    tls->Arrived += part;
    tls->ArrivedCount -= part;
    return part;
  }
  static long ControlArrived(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    const Tls* tls = static_cast<const Tls*>(BIO_get_data(bio));
    if (command == BIO_CTRL_PENDING) return long(tls->Unread.size() + tls->ArrivedCount);
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }

  // The bytes TLS reads from next; what it does not read is kept for the
  // next time, not lost.
  void Feed(const char* data, qint64 count) {
    Arrived = data;
    ArrivedCount = count;
  }
  void Fed() {
    if (ArrivedCount > 0) Unread.append(Arrived, qsizetype(ArrivedCount));
    Arrived = nullptr;
    ArrivedCount = 0;
  }

  static int WriteSealed(BIO* bio, const char* data, int count) {
    static_cast<Tls*>(BIO_get_data(bio))->Sealed.append(data, count);
    return count;
  }
  static long ControlSealed(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }
  static int Created(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  SSL_SESSION* Session() const {
    SSL_SESSION* session = SSL_SESSION_new();
    const SSL_CIPHER* cipher = SSL_CIPHER_find(Ssl, kAes128GcmSha256);
    if (!session || !cipher ||
        !SSL_SESSION_set1_master_key(session, reinterpret_cast<const unsigned char*>(Psk.constData()),
                                     size_t(Psk.size())) ||
        !SSL_SESSION_set_cipher(session, cipher) || !SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION)) {
      if (session) SSL_SESSION_free(session);
      return nullptr;
    }
    return session;
  }

  static int UsePsk(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idLength, SSL_SESSION** session) {
    const Tls* tls = static_cast<const Tls*>(SSL_get_app_data(ssl));
    *session = nullptr;
    if (md && md != EVP_sha256()) return 1;  // no key for another hash
    *session = tls->Session();
    if (!*session) return 0;
    *id = reinterpret_cast<const unsigned char*>(tls->Identity.constData());
    *idLength = size_t(tls->Identity.size());
    return 1;
  }

  static int FindPsk(SSL* ssl, const unsigned char* id, size_t idLength, SSL_SESSION** session) {
    const Tls* tls = static_cast<const Tls*>(SSL_get_app_data(ssl));
    *session = nullptr;
    if (QByteArray(reinterpret_cast<const char*>(id), qsizetype(idLength)) != tls->Identity) return 1;
    *session = tls->Session();
    return *session ? 1 : 0;
  }

  bool Make(bool server) {
    Context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!Context) return false;
    SSL_CTX_set_min_proto_version(Context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(Context, TLS1_3_VERSION);
    // No tickets: a peer that closes without reading them would make this
    // side's kernel reset the connection and lose the end of the data.
    SSL_CTX_set_num_tickets(Context, 0);
    SSL_CTX_set_options(Context, SSL_OP_NO_TICKET);
    if (!SSL_CTX_set_ciphersuites(Context, kSuites)) return false;
    if (server) {
      SSL_CTX_set_psk_find_session_callback(Context, &Tls::FindPsk);
    } else {
      SSL_CTX_set_psk_use_session_callback(Context, &Tls::UsePsk);
    }
    Ssl = SSL_new(Context);
    OutMethod = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "vilkkula sealed");
    if (!OutMethod || !BIO_meth_set_write(OutMethod, &Tls::WriteSealed) ||
        !BIO_meth_set_ctrl(OutMethod, &Tls::ControlSealed) || !BIO_meth_set_create(OutMethod, &Tls::Created)) {
      return false;
    }
    InMethod = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "vilkkula arrived");
    if (!InMethod || !BIO_meth_set_read(InMethod, &Tls::ReadArrived) ||
        !BIO_meth_set_ctrl(InMethod, &Tls::ControlArrived) || !BIO_meth_set_create(InMethod, &Tls::Created)) {
      return false;
    }
    In = BIO_new(InMethod);
    if (In) BIO_set_data(In, this);
    Out = BIO_new(OutMethod);
    if (Out) BIO_set_data(Out, this);
    if (!Ssl || !In || !Out) {
      if (In) BIO_free(In);
      if (Out) BIO_free(Out);
      return false;
    }
    SSL_set_bio(Ssl, In, Out);
    SSL_set_app_data(Ssl, this);
    if (server) {
      SSL_set_accept_state(Ssl);
    } else {
      SSL_set_connect_state(Ssl);
    }
    return true;
  }

  // What TLS wrote since, taken over without a copy when wire is empty.
  void Drain(QByteArray& wire) {
    if (Sealed.isEmpty()) return;
    wire += std::exchange(Sealed, QByteArray());
  }
};

PrivateChannel::PrivateChannel(PrivateParty party, QByteArray peerAddress)
    : m_party(std::move(party)), m_peerAddress(std::move(peerAddress)) {}

PrivateChannel::~PrivateChannel() = default;

bool PrivateChannel::Start(QByteArray& wire) {
  try {
    m_ownKeyId = m_party.Pairs ? m_party.Pairs->OwnKeyId() : QByteArray(kPrivateKeyIdSize, '\0');
    m_ownData = cpace::PrefixFreeConcat({m_ownKeyId, m_party.Name});
    if (!m_party.Sender) return true;  // the receiver answers the sender's start
    m_sessionId = QByteArray(kPrivateSessionIdSize, '\0');
    randombytes_buf(m_sessionId.data(), size_t(m_sessionId.size()));
    const QByteArray code = m_party.Code ? m_party.Code() : QByteArray();
    m_cpace = std::make_unique<cpace::Exchange>(code, QByteArray(kChannel), m_sessionId);
    wire += Frame(pidPrivateStart, EncodePrivateStart({m_sessionId, m_cpace->Element(), m_ownKeyId, m_party.Name}));
    return true;
  } catch (const std::exception& error) {
    return Fail(PrivateOutcome::Kind::Malformed, QString::fromUtf8(error.what()));
  }
}

bool PrivateChannel::Outgoing(const char* data, qint64 count, QByteArray& wire) {
  if (m_failed) return false;
  if (!m_up && !m_answering) {
    if (m_waiting.size() + count > kMaxWaiting) return Fail(PrivateOutcome::Kind::Broken, QStringLiteral("too much to send before TLS"));
    m_waiting.append(data, qsizetype(count));
    return true;
  }
  // Whole records, each with its header and tag; the sender's, until the
  // client's Finished arrives, as data after its own Finished.
  m_tls->Sealed.reserve(m_tls->Sealed.size() + qsizetype(count + count / 512 + 256));
  constexpr qint64 kSlice = 1 << 20;
  for (qint64 done = 0; done < count;) {
    const size_t slice = size_t(std::min(kSlice, count - done));
    size_t written = 0;
    const int result = m_up ? SSL_write_ex(m_tls->Ssl, data + done, slice, &written)
                            : SSL_write_early_data(m_tls->Ssl, data + done, slice, &written);
    if (result != 1 || written != slice) return Fail(PrivateOutcome::Kind::Broken, TlsErrors());
    done += qint64(slice);
  }
  m_tls->Drain(wire);
  return true;
}

bool PrivateChannel::Incoming(const char* data, qint64 count, ByteQueue& plain, QByteArray& wire) {
  if (m_failed) return false;
  try {
    if (m_tls) return Secure(data, count, plain, wire);
    return Clear(data, count, plain, wire);
  } catch (const std::exception& error) {
    return Fail(PrivateOutcome::Kind::Malformed, QString::fromUtf8(error.what()));
  }
}

void PrivateChannel::Ended() {
  if (m_reported) return;
  // A sender that finds the keys differ may close before its alert is read.
  if (m_tls && !m_up) {
    Report(m_outcome.WithCode ? PrivateOutcome::Kind::WrongCode : PrivateOutcome::Kind::PairBroken,
           QStringLiteral("the peer closed the connection during the TLS handshake"));
    return;
  }
  Report(PrivateOutcome::Kind::Broken, QStringLiteral("the connection ended before it was private"));
}

// Frames in clear pass unchanged until the exchange's own: what follows
// that is TLS.
bool PrivateChannel::Clear(const char* data, qint64 count, ByteQueue& plain, QByteArray& wire) {
  qint64 at = 0;
  while (at < count && !m_tls && !m_failed) {
    if (m_passing > 0) {
      const qint64 part = std::min(m_passing, count - at);
      plain.Append(data + at, qsizetype(part));
      m_passing -= part;
      at += part;
      continue;
    }
    if (m_gatheringLeft > 0) {
      const qint64 part = std::min(m_gatheringLeft, count - at);
      m_gathered.append(data + at, qsizetype(part));
      m_gatheringLeft -= part;
      at += part;
      if (m_gatheringLeft == 0 && !Exchange(m_gatheringId, wire)) return false;
      continue;
    }
    const qint64 part = std::min<qint64>(kFrameHeaderSize - m_header.size(), count - at);
    m_header.append(data + at, qsizetype(part));
    at += part;
    if (m_header.size() < kFrameHeaderSize) break;
    PayloadReader reader(m_header);
    const qint64 size = reader.ReadInt32();
    const qint32 id = reader.ReadInt32();
    const bool ours = id == (m_party.Sender ? pidPrivateAnswer : pidPrivateStart) || id == pidPrivateRefuse;
    if (ours) {
      if (size < kFrameHeaderSize || size > kMaxExchangeFrame) return Fail(PrivateOutcome::Kind::Malformed);
      m_gatheringId = id;
      m_gatheringLeft = size - kFrameHeaderSize;
      m_gathered.clear();
      m_header.clear();
      if (m_gatheringLeft == 0 && !Exchange(id, wire)) return false;
      continue;
    }
    // Someone else's frame: the endpoint above judges it.
    plain.Append(m_header.constData(), m_header.size());
    m_passing = std::max<qint64>(0, size - kFrameHeaderSize);
    m_header.clear();
  }
  if (at < count && m_tls) return Secure(data + at, count - at, plain, wire);
  return true;
}

bool PrivateChannel::Exchange(qint32 id, QByteArray& wire) {
  if (id == pidPrivateRefuse) {
    const std::optional<qint32> reason = DecodePrivateRefuse(m_gathered);
    m_outcome.PeerReason = reason.value_or(0);
    return Fail(PrivateOutcome::Kind::PeerRefused);
  }
  return m_party.Sender ? SenderAnswered(m_gathered, wire) : ReceiverStarted(m_gathered, wire);
}

bool PrivateChannel::Refuse(PrivateRefusal reason, PrivateOutcome::Kind kind, QByteArray& wire) {
  wire += Frame(pidPrivateRefuse, EncodePrivateRefuse(reason));
  m_failed = true;
  Report(kind, {});
  // The refusal goes out; the connection ends when the peer closes it or the
  // program does on hearing the outcome.
  return true;
}

bool PrivateChannel::SenderAnswered(const QByteArray& payload, QByteArray& wire) {
  const std::optional<PrivateAnswer> answer = DecodePrivateAnswer(payload);
  if (!answer) return Refuse(PrivateRefusal::Malformed, PrivateOutcome::Kind::Malformed, wire);
  m_outcome.PeerName = answer->Name;
  m_peerKeyId = answer->KeyId;
  // Receivers are known by their keys: several on one computer share its
  // name. One with a key not remembered needs the code.
  const std::optional<RememberedPeer> known = m_party.Pairs ? m_party.Pairs->FindByKey(answer->KeyId) : std::nullopt;
  if (answer->Mode == PrivateMode::Pair) {
    if (!known) return Refuse(PrivateRefusal::NotPaired, PrivateOutcome::Kind::NotPaired, wire);
    return StartTls(DeriveKey(known->Secret, m_sessionId, QByteArray("pair") + m_ownKeyId + answer->KeyId), wire);
  }
  m_outcome.WithCode = true;
  const QByteArray peerData = cpace::PrefixFreeConcat({answer->KeyId, answer->Name});
  std::optional<QByteArray> key = m_cpace->Key(true, m_ownData, answer->Element, peerData);
  if (!key) return Refuse(PrivateRefusal::Malformed, PrivateOutcome::Kind::Malformed, wire);
  const QByteArray psk = DeriveKey(*key, m_sessionId, QByteArray("code"));
  sodium_memzero(key->data(), size_t(key->size()));
  return StartTls(psk, wire);
}

bool PrivateChannel::ReceiverStarted(const QByteArray& payload, QByteArray& wire) {
  const std::optional<PrivateStart> start = DecodePrivateStart(payload);
  if (!start) return Refuse(PrivateRefusal::Malformed, PrivateOutcome::Kind::Malformed, wire);
  m_outcome.PeerName = start->Name;
  m_peerKeyId = start->KeyId;
  m_sessionId = start->SessionId;
  // A sender is known by its key; its name remembered with another key is
  // a changed key, refused as a changed host key is.
  const std::optional<RememberedPeer> known = m_party.Pairs ? m_party.Pairs->FindByKey(start->KeyId) : std::nullopt;
  if (!known && m_party.Pairs && m_party.Pairs->FindByName(start->Name)) {
    return Refuse(PrivateRefusal::ChangedKey, PrivateOutcome::Kind::ChangedKey, wire);
  }
  PrivateAnswer answer;
  answer.KeyId = m_ownKeyId;
  answer.Name = m_party.Name;
  if (known) {
    answer.Mode = PrivateMode::Pair;
    wire += Frame(pidPrivateAnswer, EncodePrivateAnswer(answer));
    return StartTls(DeriveKey(known->Secret, m_sessionId, QByteArray("pair") + start->KeyId + m_ownKeyId), wire);
  }
  const QByteArray code = m_party.Code ? m_party.Code() : QByteArray();
  if (code.isEmpty()) return Refuse(PrivateRefusal::NoCode, PrivateOutcome::Kind::NoCode, wire);
  m_outcome.WithCode = true;
  m_cpace = std::make_unique<cpace::Exchange>(code, QByteArray(kChannel), m_sessionId);
  const QByteArray peerData = cpace::PrefixFreeConcat({start->KeyId, start->Name});
  std::optional<QByteArray> key = m_cpace->Key(false, m_ownData, start->Element, peerData);
  if (!key) return Refuse(PrivateRefusal::Malformed, PrivateOutcome::Kind::Malformed, wire);
  answer.Mode = PrivateMode::Code;
  answer.Element = m_cpace->Element();
  wire += Frame(pidPrivateAnswer, EncodePrivateAnswer(answer));
  const QByteArray psk = DeriveKey(*key, m_sessionId, QByteArray("code"));
  sodium_memzero(key->data(), size_t(key->size()));
  return StartTls(psk, wire);
}

bool PrivateChannel::StartTls(const QByteArray& psk, QByteArray& wire) {
  m_tls = std::make_unique<Tls>();
  m_tls->Psk = psk;
  m_tls->Identity = m_outcome.WithCode ? QByteArray(kCodeIdentity) : QByteArray(kPairIdentity);
  if (!m_tls->Make(m_party.Sender)) return Fail(PrivateOutcome::Kind::Broken, TlsErrors());
  if (!m_party.Sender) {
    // The client speaks first: its hello goes with the answer.
    const int result = SSL_do_handshake(m_tls->Ssl);
    if (result != 1 && SSL_get_error(m_tls->Ssl, result) != SSL_ERROR_WANT_READ) {
      return Fail(PrivateOutcome::Kind::Broken, TlsErrors());
    }
    m_tls->Drain(wire);
  }
  return true;
}

bool PrivateChannel::Secure(const char* data, qint64 count, ByteQueue& plain, QByteArray& wire) {
  if (!m_peerTlsSeen) {
    // The peer's refusal may come in clear instead of its first TLS record:
    // a 12-byte frame begins with 0x0C, a TLS record with its type (0x14 to
    // 0x17).
    m_header.append(data, qsizetype(count));
    if (m_header.isEmpty()) return true;
    if (m_header[0] == char(kFrameHeaderSize + 4)) {
      if (m_header.size() < kFrameHeaderSize + 4) return true;
      PayloadReader reader(m_header);
      reader.ReadInt32();
      if (reader.ReadInt32() != pidPrivateRefuse) return Fail(PrivateOutcome::Kind::Malformed);
      m_outcome.PeerReason = reader.ReadInt32();
      return Fail(PrivateOutcome::Kind::PeerRefused);
    }
    m_peerTlsSeen = true;
    const QByteArray first = std::exchange(m_header, QByteArray());
    return Secure(first.constData(), first.size(), plain, wire);
  }
  m_tls->Feed(data, count);
  const bool ok = Unseal(plain, wire);
  m_tls->Fed();
  return ok;
}

bool PrivateChannel::Unseal(ByteQueue& plain, QByteArray& wire) {
  if (!m_up && m_party.Sender && !m_answering) {
    // The sender reads the client's hello as "early data" would be read,
    // only so that its own first bytes may follow its Finished at once
    // instead of a round trip later: the hello's binder has shown that the
    // client holds the key, and those bytes are sealed with keys that need
    // the client's (EC)DHE secret too. The client never sends early data.
    char none[1];
    size_t read = 0;
    const int early = SSL_read_early_data(m_tls->Ssl, none, sizeof none, &read);
    m_tls->Drain(wire);
    if (early == SSL_READ_EARLY_DATA_ERROR) {
      if (SSL_get_error(m_tls->Ssl, early) == SSL_ERROR_WANT_READ) return true;
      return Fail(m_outcome.WithCode ? PrivateOutcome::Kind::WrongCode : PrivateOutcome::Kind::PairBroken, TlsErrors());
    }
    if (early != SSL_READ_EARLY_DATA_FINISH) return Fail(PrivateOutcome::Kind::Malformed);
    m_answering = true;
    const QByteArray waiting = std::exchange(m_waiting, QByteArray());
    if (!waiting.isEmpty() && !Outgoing(waiting.constData(), waiting.size(), wire)) return false;
  }
  if (!m_up) {
    const int result = SSL_do_handshake(m_tls->Ssl);
    m_tls->Drain(wire);  // an alert, too, tells the peer why
    if (result != 1) {
      if (SSL_get_error(m_tls->Ssl, result) == SSL_ERROR_WANT_READ) return true;
      return Fail(m_outcome.WithCode ? PrivateOutcome::Kind::WrongCode : PrivateOutcome::Kind::PairBroken, TlsErrors());
    }
    m_up = true;
    Established();
    const QByteArray waiting = std::exchange(m_waiting, QByteArray());
    if (!waiting.isEmpty() && !Outgoing(waiting.constData(), waiting.size(), wire)) return false;
  }
  for (;;) {
    constexpr int kChunk = 256 * 1024;
    char* space = plain.Reserve(kChunk);
    const int read = SSL_read(m_tls->Ssl, space, kChunk);
    plain.Commit(read > 0 ? read : 0);
    if (read > 0) continue;
    const int error = SSL_get_error(m_tls->Ssl, read);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_ZERO_RETURN) break;
    m_tls->Drain(wire);
    return Fail(PrivateOutcome::Kind::Broken, TlsErrors());
  }
  m_tls->Drain(wire);
  return true;
}

void PrivateChannel::Established() {
  if (m_outcome.WithCode && m_party.Pairs) {
    // Both sides derive the same secret from this session and remember it:
    // later connections between the two need no code.
    QByteArray secret(32, '\0');
    if (SSL_export_keying_material(m_tls->Ssl, reinterpret_cast<unsigned char*>(secret.data()), size_t(secret.size()),
                                   kPairExporterLabel, sizeof kPairExporterLabel - 1, nullptr, 0, 0) == 1) {
      try {
        m_party.Pairs->Remember({m_outcome.PeerName, m_peerKeyId, secret, m_peerAddress});
      } catch (const std::exception& error) {
        m_outcome.Detail = QString::fromUtf8(error.what());
      }
    }
    sodium_memzero(secret.data(), size_t(secret.size()));
  }
  Report(PrivateOutcome::Kind::Private, m_outcome.Detail);
}

bool PrivateChannel::Fail(PrivateOutcome::Kind kind, const QString& detail) {
  m_failed = true;
  Report(kind, detail);
  return false;
}

void PrivateChannel::Report(PrivateOutcome::Kind kind, const QString& detail) {
  if (kind != PrivateOutcome::Kind::Private && m_reported && m_outcome.What == PrivateOutcome::Kind::Private) {
    // Broken after it was up: told once more, as a failure.
    m_outcome.What = kind;
    m_outcome.Detail = detail;
    if (m_party.OnOutcome) m_party.OnOutcome(m_outcome);
    return;
  }
  if (m_reported) return;
  m_reported = true;
  m_outcome.What = kind;
  m_outcome.Detail = detail;
  if (m_party.OnOutcome) m_party.OnOutcome(m_outcome);
}

}  // namespace vilkkula
