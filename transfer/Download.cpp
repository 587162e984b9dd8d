#include "Download.h"

#include "ComponentError.h"

#include <QBuffer>
#include <QPointer>

namespace vilkkula {

Download::Download(TSimpleTCPClientm& client) : m_client(client) {
  m_reportLater.setSingleShot(true);
  m_reportLater.setTimerType(Qt::PreciseTimer);
  m_reportLater.callOnTimeout(this, [this] {
    try {
      ReportProgress();
    } catch (...) {
      // A report that could not be sent is not missed: the next one or the
      // result tells the sender as much.
    }
  });
}

Download::~Download() = default;

void Download::Send(qint32 id, const QByteArray& payload) {
  if (!m_client.Connected()) return;
  QBuffer data;
  data.setData(payload);
  data.open(QIODevice::ReadOnly);
  m_client.SendPacketToServer(id, qint32(payload.size()), &data, true);
}

void Download::Request(const QByteArray& name, Sha256 prefix, Writer write) {
  if (m_state == State::Stopping) {
    // What the stopped transfer still sends must not be taken for an
    // answer to this request: it goes once the sender has answered the stop.
    m_pending = [this, name, prefix = std::move(prefix), write = std::move(write)]() mutable {
      Request(name, std::move(prefix), std::move(write));
    };
    return;
  }
  m_name = name;
  m_write = std::move(write);
  m_hash = std::move(prefix);
  m_offset = m_hash.Length();
  m_size = 0;
  m_detail.clear();
  m_state = State::Requested;
  // Data packets of the size asked for are let in; others stay refused.
  m_client.AllowFramesUpTo(kMaxChunk + kFrameHeaderSize);
  // A resume always names its prefix's digest, so that whatever the two
  // agreed on, a sender that can hash checks it.
  const std::optional<QByteArray> digest =
      Verifies() || (m_offset > 0 && m_hash.CoversBytes()) ? std::optional(m_hash.Digest()) : std::nullopt;
  // Only a resume of the transfer the token was given for carries it.
  std::optional<QByteArray> token;
  if (m_offset > 0 && !m_token.isEmpty() && name == m_tokenName) token = m_token;
  Send(pidExtRequest, EncodeRequest({m_offset, kMaxChunk, digest, name, token}));
}

void Download::Decline() { Send(pidExtDecline, {}); }

void Download::Stop() {
  if (!Running()) return;
  StopWith(StopReason::User, End::StoppedHere);
}

void Download::StopAndLeave() {
  if (!Running()) return;
  Send(pidExtStop, EncodeStop(StopReason::User));
  m_pending = {};
  m_write = {};
  m_reportLater.stop();
  m_state = State::Idle;
}

void Download::HandlePacket(qint32 id, const QByteArray& payload) {
  switch (id) {
    case pidExtOffer: {
      std::optional<ExtOffer> offer;
      try {
        offer = DecodeOffer(payload);
      } catch (const ComponentError&) {
      }
      // One file at a time, and only one that can be read.
      if (!offer || m_state != State::Idle || !OnOffer || offer->Size < 0) {
        Decline();
      } else {
        OnOffer(*offer);
      }
      return;
    }
    case pidExtStart:
      if (m_state == State::Requested) Started(payload);
      return;
    case pidExtRefuse:
      if (m_state != State::Requested) return;
      try {
        m_refusal = DecodeRefuse(payload);
      } catch (const ComponentError&) {
        m_refusal = RefuseReason::Malformed;
      }
      Finish(End::Refused);
      return;
    case pidExtResumeToken:
      // Only with the transfer this side asked for, before its first data.
      if (m_state == State::Receiving && m_hash.Length() == m_offset) {
        try {
          m_token = DecodeResumeToken(payload);
          m_tokenName = m_name;
        } catch (const ComponentError&) {
          return;
        }
        if (OnResumeToken) OnResumeToken(m_token);
      }
      return;
    case pidExtData:
      // Data that no request of this side's asked for writes nothing.
      if (m_state == State::Receiving) Data(payload);
      return;
    case pidExtEnd:
      if (m_state == State::Receiving) Ended(payload);
      return;
    case pidExtStop:
      SenderStopped(payload);
      return;
    default:
      return;  // nothing a receiver uses, or what a later version adds
  }
}

void Download::Started(const QByteArray& payload) {
  ExtStart start;
  try {
    start = DecodeStart(payload);
  } catch (const ComponentError&) {
    Violation(QStringLiteral("lähettäjän aloitusviesti oli viallinen"));
    return;
  }
  if (start.Offset != m_offset || start.Size < start.Offset || start.Chunk <= 0 || start.Chunk > kMaxChunk) {
    Violation(QStringLiteral("lähettäjä aloitti toisin kuin pyydettiin"));
    return;
  }
  m_size = start.Size;
  m_prefixChecked = start.PrefixChecked;
  m_state = State::Receiving;
  m_client.AllowFramesUpTo(qint64(start.Chunk) + kFrameHeaderSize);
  m_reported = m_offset;
  m_lastReport.start();
  if (OnStarted) OnStarted(m_offset, m_size);
}

void Download::Data(const QByteArray& payload) {
  // Never beyond the size agreed: such a packet is not written at all.
  if (payload.size() > m_size - m_hash.Length()) {
    Violation(QStringLiteral("lähettäjä lähetti enemmän kuin tiedoston koko (%1 tavua)").arg(m_size));
    return;
  }
  if (const QString reason = m_write(payload); !reason.isEmpty()) {
    m_detail = reason;
    StopWith(StopReason::WriteFailed, End::WriteFailed);
    return;
  }
  // A side that never checks only counts: hashing would cost it as much
  // as the rest of the transfer. A resume of what it counted hashes the
  // file from disk first (Sha256::CoversBytes).
  if (m_client.ExtensionCapabilities() & kCapSha256) {
    m_hash.Add(payload);
  } else {
    m_hash.Skip(payload.size());
  }
  ReportProgress();
  if (OnData) OnData(payload.size());
}

void Download::ReportProgress() {
  if (m_state != State::Receiving || !m_client.Agreed(kCapProgress) || Have() <= m_reported) return;
  const qint64 wait = kProgressIntervalMs - m_lastReport.elapsed();
  if (wait > 0) {
    if (!m_reportLater.isActive()) m_reportLater.start(int(wait));
    return;
  }
  m_reportLater.stop();
  m_reported = Have();
  m_lastReport.start();
  Send(pidExtProgress, EncodeProgress(m_reported));
}

void Download::Ended(const QByteArray& payload) {
  ExtEnd end;
  try {
    end = DecodeEnd(payload);
  } catch (const ComponentError&) {
    Violation(QStringLiteral("lähettäjän lopetusviesti oli viallinen"));
    return;
  }
  ExtResult result;
  End outcome = End::Complete;
  if (m_hash.Length() != m_size) {
    result.Outcome = TransferOutcome::Incomplete;
    outcome = End::Incomplete;
    m_detail = QStringLiteral("%1 / %2 tavua").arg(m_hash.Length()).arg(m_size);
  } else if (Verifies()) {
    result.FileDigest = m_hash.Digest();
    const bool same = end.FileDigest == result.FileDigest;
    result.Outcome = same ? TransferOutcome::Complete : TransferOutcome::Mismatch;
    outcome = same ? End::Verified : End::Mismatch;
  }
  Send(pidExtResult, EncodeResult(result));
  Finish(outcome);
}

void Download::SenderStopped(const QByteArray& payload) {
  if (m_state == State::Stopping) {
    m_state = State::Idle;  // the sender's answer to this side's stop
    if (const auto pending = std::exchange(m_pending, {})) pending();
    return;
  }
  if (!Running()) return;
  StopReason reason = StopReason::User;
  try {
    reason = DecodeStop(payload);
  } catch (const ComponentError&) {
  }
  Send(pidExtStop, EncodeStop(StopReason::User));
  Finish(reason == StopReason::ReadFailed ? End::SenderCannotRead : End::StoppedBySender);
}

void Download::Violation(const QString& detail) {
  m_detail = detail;
  StopWith(StopReason::Protocol, End::ProtocolError);
}

void Download::StopWith(StopReason reason, End end) {
  Send(pidExtStop, EncodeStop(reason));
  Finish(end, m_client.Connected() ? State::Stopping : State::Idle);
}

void Download::ConnectionLost() {
  const bool running = Running();
  m_pending = {};
  m_state = State::Idle;
  if (running) Finish(End::ConnectionLost);
}

void Download::SetResumeToken(const QByteArray& name, const QByteArray& token) {
  m_tokenName = name;
  m_token = token;
}

void Download::Finish(End end, State next) {
  m_state = next;
  m_reportLater.stop();
  // A whole file has nothing left to resume.
  if (end == End::Verified || end == End::Complete) {
    m_token.clear();
    m_tokenName.clear();
  }
  m_write = {};
  if (OnEnded) OnEnded(end);
}

}  // namespace vilkkula
