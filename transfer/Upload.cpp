#include "Upload.h"

#include "ComponentError.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace vilkkula {

Upload::Upload(TSimpleTCPServerm& server, TSimpleTCPServerClient& client) : m_server(server), m_client(&client) {}

Upload::~Upload() = default;

bool Upload::Verifies() const { return m_client && m_client->Agreed(kCapSha256); }

void Upload::SendControl(qint32 id, const QByteArray& payload) {
  if (!m_client) return;
  auto data = std::make_unique<QBuffer>();
  data->setData(payload);
  data->open(QIODevice::ReadOnly);
  m_server.SendPacketToClient(*m_client, id, qint32(payload.size()), data.get(), true);
}

void Upload::Offer(std::shared_ptr<ServedFile> file) {
  if (!m_client || Sending() || m_checking) return;  // a request is being answered already
  m_file = std::move(file);
  m_state = State::Offered;
  SendControl(pidExtOffer, EncodeOffer({m_file->Size, m_file->Name}));
}

void Upload::HandlePacket(qint32 id, const QByteArray& payload) {
  switch (id) {
    case pidExtRequest: {
      ExtRequest request;
      try {
        request = DecodeRequest(payload);
      } catch (const ComponentError&) {
        Refuse(RefuseReason::Malformed);
        return;
      }
      // Never more than the receiver takes, and never so little that the
      // frames would cost more than the data.
      if (request.MaxChunk < kSmallestChunk) {
        SendControl(pidExtRefuse, EncodeRefuse(RefuseReason::Malformed));
        return;
      }
      if (Sending() || m_checking) {
        SendControl(pidExtRefuse, EncodeRefuse(RefuseReason::Busy));
        return;
      }
      const bool answersOffer = m_state == State::Offered;
      m_answeredOffer = answersOffer;
      m_state = State::Idle;
      if (OnRequest) {
        OnRequest(request, answersOffer);
      } else {
        Refuse(RefuseReason::NotOffered);
      }
      return;
    }
    case pidExtDecline:
      if (m_state != State::Offered) return;
      m_state = State::Idle;
      if (OnDeclined) OnDeclined();
      return;
    case pidExtResult:
      if (m_state == State::AwaitingResult) HandleResult(payload);
      return;
    case pidExtProgress:
      if (Sending() && m_reports) TakeProgress(payload);
      return;
    case pidExtStop:
      // The receiver ends the transfer; it is answered in kind. A stop that
      // answers this side's own is the end of the matter.
      if (!Sending()) return;
      SendControl(pidExtStop, EncodeStop(StopReason::User));
      Finish(End::StoppedByReceiver);
      return;
    default:
      return;  // a sender has no use for the rest, nor for what a later version adds
  }
}

void Upload::TakeProgress(const QByteArray& payload) {
  const vilkkula::Acknowledged::Verdict verdict = m_acknowledged.Take(payload, m_position, m_file->Size);
  if (verdict == vilkkula::Acknowledged::Verdict::Taken && OnAcknowledged) OnAcknowledged();
  if (verdict != vilkkula::Acknowledged::Verdict::Breach) return;
  SendControl(pidExtStop, EncodeStop(StopReason::Protocol));
  Finish(End::ReceiverBrokeRules);
}

void Upload::CheckPrefix(const ExtRequest& request, std::shared_ptr<ServedFile> file, PrefixChecked done,
                         bool awaited) {
  m_checking = true;
  const auto answer = [this, done](std::optional<Sha256> prefix, RefuseReason why) {
    QTimer::singleShot(0, this, [this, done, prefix = std::move(prefix), why] {
      Guarded([&] {
        m_checking = false;
        done(prefix, why);
      });
    });
  };
  if (request.Offset < 0 || request.Offset > file->Size) {
    answer(std::nullopt, RefuseReason::TooLong);
    return;
  }
  m_prefixChecked = false;
  // A digest is checked whenever the receiver sends one, agreed or not:
  // without the check a resume would splice whatever the two have.
  if (!request.PrefixDigest) {
    if (Verifies()) {
      answer(std::nullopt, RefuseReason::Malformed);
    } else {
      answer(Sha256(), RefuseReason::Changed);  // nothing to check: the receiver is taken at its word
    }
    return;
  }
  // From the latest state kept before the offset: a bounded read while this
  // program has read the file before, the whole prefix after a restart,
  // shared with every other request that reaches that far.
  const QByteArray expected = *request.PrefixDigest;
  m_prefixCheck = file->Checks.Check(request.Offset, m_client ? m_client->PeerAddress() : 0, awaited,
                                     [this, expected, done](std::optional<Sha256> state, const QString&) {
                                       Guarded([&] { PrefixHashed(state, expected, done); });
                                     });
}

void Upload::PrefixHashed(const std::optional<Sha256>& state, const QByteArray& expected,
                          const PrefixChecked& done) {
  m_prefixCheck.reset();
  m_checking = false;
  if (!state) {
    done(std::nullopt, RefuseReason::Unreadable);
  } else if (state->Digest() != expected) {
    done(std::nullopt, RefuseReason::Changed);
  } else {
    m_prefixChecked = true;
    done(state, RefuseReason::Changed);
  }
}

void Upload::Refuse(RefuseReason reason) {
  // An offer whose answer did not fit the file (a partial file of another
  // source, or a longer one) still stands: the receiver may ask from 0.
  const bool offerStands =
      std::exchange(m_answeredOffer, false) && (reason == RefuseReason::Changed || reason == RefuseReason::TooLong);
  m_state = offerStands ? State::Offered : State::Idle;
  SendControl(pidExtRefuse, EncodeRefuse(reason));
}

void Upload::Start(const ExtRequest& request, std::shared_ptr<ServedFile> file, Sha256 prefix) {
  if (!m_client || Sending()) return;
  m_file = std::move(file);
  m_reader = m_file->NewReader();
  m_position = request.Offset;
  m_acknowledged.Restart(request.Offset);
  m_reports = m_client->Agreed(kCapProgress);
  m_hash.reset();
  if (Verifies()) m_hash.emplace(std::move(prefix), &m_file->Checkpoints);
  m_chunk = std::min<qint64>(request.MaxChunk, kChunk);
  m_state = State::Sending;
  m_client->SetExtensionTransfer(true);
  ++m_run;
  SendControl(pidExtStart, EncodeStart({request.Offset, m_file->Size, qint32(m_chunk), m_prefixChecked}));
  // Whoever holds it may resume this transfer without this side's user
  // being asked: a new one for every start, from the system's randomness.
  m_token.clear();
  if (m_client && m_client->Agreed(kCapAutoResume)) {
    m_token = QByteArray(kResumeTokenSize, Qt::Uninitialized);
    QRandomGenerator::system()->generate(m_token.begin(), m_token.end());
    SendControl(pidExtResumeToken, m_token);
  }
  if (!m_client) return;  // the answer could not be sent: the connection went
  if (OnStarted) {
    const QPointer<Upload> alive(this);
    OnStarted(request.Offset);
    if (!alive) return;
  }
  Pump();
}

// Sends data packets while the send backlog has room, one per turn of the
// event loop, so that the receiver's stop and every other event get their
// turn between them; the system's socket buffer paces the stream.
void Upload::Pump() {
  if (m_state != State::Sending || !m_client) return;
  if (m_position >= m_file->Size) {
    SendEnd();
    return;
  }
  // No larger than this connection's share of the send backlog: peers that
  // stopped reading hold at most theirs, and the others still get room.
  const qint64 count =
      std::min<qint64>({m_chunk, m_file->Size - m_position, m_server.RoomToSend(*m_client) - kFrameHeaderSize});
  const qint64 frameSize = count + kFrameHeaderSize;
  if (count <= 0) {
    m_server.WhenRoomToSend(*m_client, [alive = QPointer<Upload>(this), run = m_run] {
      if (alive && alive->m_run == run) alive->Guarded([&] { alive->Pump(); });
    });
    return;
  }
  // A buffer per packet, let go of once handed over: what the system has
  // not taken yet is the socket's, counted in the send backlog, so that the
  // memory of every stream together stays within that bound however many
  // connections stream or stall.
  QByteArray frame(frameSize, Qt::Uninitialized);
  char* const payload = frame.data() + kFrameHeaderSize;
  const qint64 read = m_reader->seek(m_position) ? m_reader->read(payload, count) : -1;
  if (read != count) {
    SendControl(pidExtStop, EncodeStop(StopReason::ReadFailed));
    Finish(End::ReadFailed);
    return;
  }
  if (m_hash) m_hash->Add(payload, count);
  WriteFrameHeader(frame.data(), qint32(frameSize), pidExtData);
  const QPointer<Upload> alive(this);
  if (!m_server.SendDataFrame(*m_client, frame)) return;  // reported; the connection is gone
  if (!alive) return;
  m_position += count;
  QTimer::singleShot(0, this, [this, run = m_run] {
    if (m_run == run) Guarded([&] { Pump(); });
  });
}

void Upload::SendEnd() {
  m_state = State::AwaitingResult;
  m_reader.reset();
  SendControl(pidExtEnd, EncodeEnd({m_hash ? std::optional(m_hash->Digest()) : std::nullopt}));
}

void Upload::HandleResult(const QByteArray& payload) {
  ExtResult result;
  try {
    result = DecodeResult(payload);
  } catch (const ComponentError&) {
    Finish(End::Incomplete);
    return;
  }
  switch (result.Outcome) {
    case TransferOutcome::Complete:
      // Taken as true only with the same digest as this side's, when the
      // two verify.
      if (m_hash && result.FileDigest != m_hash->Digest()) {
        Finish(End::Mismatch);
      } else {
        m_acknowledged.Completed(m_file->Size);
        Finish(End::Delivered);
      }
      return;
    case TransferOutcome::Mismatch:
      Finish(End::Mismatch);
      return;
    default:
      Finish(End::Incomplete);
      return;
  }
}

void Upload::Stop() {
  if (!Sending()) {
    m_state = State::Idle;
    return;
  }
  SendControl(pidExtStop, EncodeStop(StopReason::User));
  Finish(End::StoppedHere);
}

void Upload::ConnectionLost() {
  m_client = nullptr;
  m_prefixCheck.reset();
  m_checking = false;
  if (Sending()) {
    Finish(End::ConnectionLost);
  } else {
    m_state = State::Idle;
  }
}

void Upload::Finish(End end) {
  m_state = State::Idle;
  if (m_client) m_client->SetExtensionTransfer(false);
  ++m_run;
  m_reader.reset();
  if (OnEnded) OnEnded(end);
}

// Whatever the event loop's turn raised, the transfer cannot go on from
// where it stands: it ends as a broken one does, and nothing leaves the turn.
void Upload::Fault() noexcept {
  try {
    m_prefixCheck.reset();
    m_checking = false;
    if (!Sending()) {
      m_state = State::Idle;
      return;
    }
    if (!m_client) {
      Finish(End::ConnectionLost);
      return;
    }
    SendControl(pidExtStop, EncodeStop(StopReason::ReadFailed));
    if (Sending()) Finish(m_client ? End::ReadFailed : End::ConnectionLost);
  } catch (...) {
    m_state = State::Idle;
  }
}

UploadPtr NewUpload(TSimpleTCPServerm& server, TSimpleTCPServerClient& client) {
  return UploadPtr(std::make_unique<Upload>(server, client).release());
}

}  // namespace vilkkula
