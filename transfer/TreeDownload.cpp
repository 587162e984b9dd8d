/*
 * Runs the receiving side of a tree transfer as a state machine driven by HandlePacket and by the
 * owner's calls. An accepted offer leads through Request and Started to Receiving, where each file
 * passes OpenFile, TakeData and CloseFile, whether it came in packets of its own or among several
 * in one. The position is held by m_next, m_current and the length of m_hash, and SendRequest
 * builds both the first request and a resume from them. A damaged file is noted and passed over,
 * while a broken protocol or a writer that cannot open or write ends the transfer through
 * StopWith.
 */
#include "TreeDownload.h"

#include "ComponentError.h"
#include "PacketFrame.h"

#include <QBuffer>
#include <QPointer>

namespace vilkkula {

TreeDownload::TreeDownload(TSimpleTCPClientm& client) : m_client(client) {
  m_reportLater.setSingleShot(true);
  // Qt's coarse timers may fire a few percent early; ReportProgress would then find time left to
  // wait and have to start the timer again.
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

TreeDownload::~TreeDownload() = default;

// Without a connection the packet is dropped silently, so callers need not check first; what must
// survive a break is kept in the members and asked for anew by SendRequest.
void TreeDownload::Send(qint32 id, const QByteArray& payload) {
  if (!m_client.Connected()) return;
  QBuffer data;
  data.setData(payload);
  data.open(QIODevice::ReadOnly);
  m_client.SendPacketToServer(id, qint32(payload.size()), &data, true);
}

bool TreeDownload::Owns(qint32 id) const {
  if (IsTreePacket(id)) return true;
  // The refuse, data and stop ids also serve single files, so they count as this download's only
  // while a tree is offered, asked for, coming or being stopped.
  const bool active = m_state == State::Offered || m_state == State::Requested || m_state == State::Receiving ||
                      m_state == State::Stopping;
  return active && (id == pidExtRefuse || id == pidExtData || id == pidExtStop);
}

void TreeDownload::HandlePacket(qint32 id, const QByteArray& payload) {
  switch (id) {
    case pidExtTreeOffer: {
      // One tree at a time, and only one this side can create safely. An
      // offer that is being answered stays open.
      if (m_state != State::Idle || Unfinished() || !OnOffer) {
        Send(pidExtDecline, {});
        return;
      }
      try {
        m_manifest = DecodeTreeManifest(payload);
      } catch (const ComponentError& error) {
        m_manifest = {};
        Decline();
        if (OnBadOffer) OnBadOffer(error.Message());
        return;
      }
      m_offer = payload;
      // Running sums with one element more than there are entries. A folder and files of 10 and 20
      // bytes give 0, 0, 10, 30; the last one is the whole tree, which Position gives once all
      // entries are passed.
      m_sizeBefore.assign(m_manifest.Entries.size() + 1, 0);
      for (size_t index = 0; index < m_manifest.Entries.size(); ++index) {
        m_sizeBefore[index + 1] = m_sizeBefore[index] + m_manifest.Entries[index].Size;
      }
      // Set before the callback, since Request and Decline act on the offer only in this state and
      // OnOffer may call them at once.
      m_state = State::Offered;
      OnOffer(m_manifest);
      return;
    }
    case pidExtTreeStart:
      if (m_state == State::Requested) Started(payload);
      return;
    case pidExtRefuse:
      if (m_state != State::Requested) return;
      try {
        m_refusal = DecodeRefuse(payload);
      } catch (const ComponentError&) {
        m_refusal = RefuseReason::Malformed;
      }
      // Only a request that went on inside a file gets here. FileFailed clears m_current, so the
      // new request starts at the next entry with offset 0, and a second refusal of this kind ends
      // the transfer.
      if (m_refusal == RefuseReason::Changed && m_current >= 0) {
        // The file half here changed at the sender: it fails, never
        // spliced, and the rest comes.
        FileFailed(QStringLiteral("tiedosto muuttui lähettäjällä kesken siirron"));
        SendRequest();
        return;
      }
      Finish(End::Refused, State::Done);
      return;
    case pidExtTreeFile:
      if (m_state == State::Receiving) FileBegins(payload);
      return;
    case pidExtData:
      if (m_state == State::Receiving) Data(payload);
      return;
    case pidExtTreeFileEnd:
      if (m_state == State::Receiving) FileEnds(payload);
      return;
    case pidExtTreeFiles:
      if (m_state == State::Receiving) Files(payload);
      return;
    case pidExtTreeSkip:
      if (m_state == State::Receiving) Skipped(payload);
      return;
    case pidExtTreeEnd:
      if (m_state == State::Receiving) TreeEnds();
      return;
    case pidExtStop: {
      // OnEnded was already called when this side stopped, so the answer only closes the state.
      if (m_state == State::Stopping) {
        m_state = State::Done;  // the sender's answer to this side's stop
        return;
      }
      if (!Running()) return;
      StopReason reason = StopReason::User;
      try {
        reason = DecodeStop(payload);
      } catch (const ComponentError&) {
      }
      // The stop is answered before the owner is told. An unreadable reason has already become
      // User, so a malformed stop still stops.
      Send(pidExtStop, EncodeStop(StopReason::User));
      m_detail = reason == StopReason::ReadFailed ? QStringLiteral("lähettäjä ei voinut lukea tiedostoaan") : QString();
      Finish(End::StoppedBySender, State::Done);
      return;
    }
    default:
      return;
  }
}

// Takes over the writer and clears what an earlier attempt left, so that the first request asks
// for entry 0 at offset 0. Outside Offered the call does nothing and the writer is destroyed with
// the argument.
void TreeDownload::Request(std::unique_ptr<TreeWriter> writer) {
  if (m_state != State::Offered) return;
  m_writer = std::move(writer);
  m_next = 0;
  m_current = -1;
  m_have = 0;
  m_failed.clear();
  m_detail.clear();
  SendRequest();
}

// Writer, hash and position are still those of the moment of the break, so the request alone is
// enough to go on.
void TreeDownload::Resume() {
  if (m_state == State::Broken) SendRequest();
}

void TreeDownload::Decline() {
  if (m_state == State::Offered) m_state = State::Idle;
  Send(pidExtDecline, {});
}

void TreeDownload::Stop() {
  if (Running()) StopWith(StopReason::User, End::StoppedHere);
}

void TreeDownload::StopAndLeave() {
  if (!Running()) return;
  Send(pidExtStop, EncodeStop(StopReason::User));
  m_reportLater.stop();
  // As after a break, so that the connection closing next changes nothing
  // and the owner tells what came.
  m_state = State::Broken;
}

qint64 TreeDownload::Position() const {
  if (m_sizeBefore.empty()) return 0;
  // With sizes before the entries of 0, 0, 10, 30 and 5 bytes of entry 2 here, this gives 10 + 5 =
  // 15.
  if (m_current >= 0) return m_sizeBefore[size_t(m_current)] + m_hash.Length();
  return m_sizeBefore[std::min<size_t>(m_next, m_sizeBefore.size() - 1)];
}

// Called after each piece of data and by the timer. When the last report is too recent, one
// pending timer stands for all data that comes meanwhile, as the Position is read anew when it
// fires.
void TreeDownload::ReportProgress() {
  if (m_state != State::Receiving || !m_client.Agreed(kCapProgress) || Position() <= m_reported) return;
  const qint64 wait = kProgressIntervalMs - m_lastReport.elapsed();
  if (wait > 0) {
    if (!m_reportLater.isActive()) m_reportLater.start(int(wait));
    return;
  }
  m_reportLater.stop();
  m_reported = Position();
  m_lastReport.start();
  Send(pidExtProgress, EncodeProgress(m_reported));
}

void TreeDownload::SendRequest() {
  TreeRequest request;
  request.ManifestDigest = Sha256::Of(m_offer);
  // Between files this is m_next as it stands, which may be a folder; Started expects the same
  // index back, not that of the next file.
  request.Index = m_current >= 0 ? quint32(m_current) : m_next;
  request.Offset = m_current >= 0 ? m_hash.Length() : 0;
  request.MaxChunk = kMaxChunk;
  // The digest covers exactly the Offset bytes asked to be skipped; at the start of a file it is
  // the digest of no bytes.
  if (Verifies()) request.PrefixDigest = m_current >= 0 ? m_hash.Digest() : Sha256().Digest();
  m_resumeIndex = request.Index;
  m_requestOffset = request.Offset;
  m_state = State::Requested;
  // The sender's chunk size is not known yet, so the largest one allowed has to fit; Started
  // narrows the limit to the chunk announced.
  m_client.AllowFramesUpTo(kMaxChunk + kFrameHeaderSize);
  Send(pidExtTreeRequest, EncodeTreeRequest(request));
}

void TreeDownload::Started(const QByteArray& payload) {
  TreeStart start;
  try {
    start = DecodeTreeStart(payload);
  } catch (const ComponentError&) {
    Violation(QStringLiteral("lähettäjän aloitusviesti oli viallinen"));
    return;
  }
  if (start.Index != m_resumeIndex || start.Offset != m_requestOffset || start.Chunk <= 0 || start.Chunk > kMaxChunk) {
    Violation(QStringLiteral("lähettäjä aloitti toisin kuin pyydettiin"));
    return;
  }
  m_chunk = start.Chunk;
  m_state = State::Receiving;
  // The sender knows this position from the request, so only bytes beyond it are worth a report.
  m_reported = Position();
  m_lastReport.start();
  m_client.AllowFramesUpTo(qint64(start.Chunk) + kFrameHeaderSize);
  if (OnStarted) OnStarted(start.Index, start.Offset);
}

// Folders carry no data and are passed over. With a folder at 2 and a file at 3, index 2 gives 3;
// when no file is left the result is the number of entries, which callers must check before
// indexing.
quint32 TreeDownload::NextFileFrom(quint32 index) const {
  while (index < m_manifest.Entries.size() && !m_manifest.Entries[index].IsFile()) ++index;
  return index;
}

// Files come in the manifest's order, each once: the one broken off first,
// from where it broke off.
void TreeDownload::FileBegins(const QByteArray& payload) {
  TreeFileHeader header;
  try {
    header = DecodeTreeFile(payload);
  } catch (const ComponentError&) {
    Violation(QStringLiteral("lähettäjän tiedoston aloitus oli viallinen"));
    return;
  }
  OpenFile(header.Index, header.Offset);
}

// A file that broke off must go on at exactly the length hashed so far, any other must be the next
// file from offset 0. The hash is restarted only for a new file, as a continued one needs its
// earlier bytes in the digest.
bool TreeDownload::OpenFile(quint32 index, qint64 offset) {
  const bool continuing = m_current >= 0;
  const quint32 expected = continuing ? quint32(m_current) : NextFileFrom(m_next);
  if (expected >= m_manifest.Entries.size() || index != expected || offset != (continuing ? m_hash.Length() : 0)) {
    Violation(QStringLiteral("lähettäjä lähetti tiedoston, jota ei pyydetty"));
    return false;
  }
  if (!continuing) m_hash = Sha256();
  if (const QString error = m_writer->Open(qsizetype(expected), offset); !error.isEmpty()) {
    m_detail = error;
    StopWith(StopReason::WriteFailed, End::WriteFailed);
    return false;
  }
  // Set only once the writer has the file open, so a failed open does not make a new file the
  // current one.
  m_current = expected;
  return true;
}

void TreeDownload::Data(const QByteArray& payload) { TakeData(payload.constData(), payload.size()); }

bool TreeDownload::TakeData(const char* data, qint64 count) {
  if (m_current < 0) {
    Violation(QStringLiteral("lähettäjä lähetti dataa tiedostojen välissä"));
    return false;
  }
  // Never beyond the size listed: such a packet is not written at all.
  const qint64 size = m_manifest.Entries[m_current].Size;
  // Written as a subtraction so that nothing can overflow. With 8 of 10 bytes here, a count of 2
  // passes and 3 is a violation.
  if (count > size - m_hash.Length()) {
    Violation(QStringLiteral("lähettäjä lähetti enemmän kuin tiedoston %1 koko")
                  .arg(QString::fromUtf8(m_manifest.Entries[m_current].Joined())));
    return false;
  }
  if (const QString error = m_writer->Write(data, count); !error.isEmpty()) {
    m_detail = error;
    StopWith(StopReason::WriteFailed, End::WriteFailed);
    return false;
  }
  // The length of m_hash is also the offset in the file, so it must advance even when no digest is
  // wanted.
  if (Verifies()) {
    m_hash.Add(data, count);
  } else {
    m_hash.Skip(count);
  }
  m_have += count;
  ReportProgress();
  if (OnData) OnData(count);
  return true;
}

void TreeDownload::FileEnds(const QByteArray& payload) {
  TreeFileEnd end;
  try {
    end = DecodeTreeFileEnd(payload);
  } catch (const ComponentError&) {
    Violation(QStringLiteral("lähettäjän tiedoston lopetus oli viallinen"));
    return;
  }
  CloseFile(end.Index, end.FileDigest);
}

bool TreeDownload::CloseFile(quint32 index, const std::optional<QByteArray>& digest) {
  if (m_current < 0 || index != quint32(m_current) || m_hash.Length() != m_manifest.Entries[m_current].Size) {
    Violation(QStringLiteral("lähettäjä lopetti tiedoston, joka ei ollut kokonaan tullut"));
    return false;
  }
  // A missing digest differs from any computed one, so when the two verify it fails the file as
  // well. Only this file is lost: true lets the transfer go on.
  if (Verifies() && digest != m_hash.Digest()) {
    FileFailed(QStringLiteral("tarkistussumma ei täsmää: tiedosto vioittui matkalla"));
    return true;
  }
  if (const QString error = m_writer->Complete(); !error.isEmpty()) {
    FileFailed(error);
    return true;
  }
  m_current = -1;
  m_next = index + 1;
  if (OnFileDone) OnFileDone(index, {});
  return true;
}

// Whole small files, each as if it came with its header and its end.
void TreeDownload::Files(const QByteArray& payload) {
  qsizetype at = 0;
  try {
    // The callbacks run between records and may call Stop, after which the rest of the packet must
    // not be taken.
    while (at < payload.size() && m_state == State::Receiving) {
      const TreeFileRecord record = ReadTreeFileRecord(payload, at);
      if (m_current >= 0 || record.Index >= m_manifest.Entries.size() || !m_manifest.Entries[record.Index].IsFile()) {
        Violation(QStringLiteral("lähettäjä lähetti tiedoston, jota ei pyydetty"));
        return;
      }
      // Taken where it lies in the packet.
      const qint64 size = m_manifest.Entries[record.Index].Size;
      // The record does not carry the size, the manifest does; a packet too short for it is
      // handled below like any other malformed one.
      if (size > payload.size() - at) throw ComponentError("Stream read error");
      const char* const data = payload.constData() + at;
      at += size;
      if (!OpenFile(record.Index, 0) || !TakeData(data, size) || !CloseFile(record.Index, record.FileDigest)) return;
    }
  } catch (const ComponentError&) {
    Violation(QStringLiteral("lähettäjän tiedostopaketti oli viallinen"));
  }
}

void TreeDownload::Skipped(const QByteArray& payload) {
  TreeSkip skip;
  try {
    skip = DecodeTreeSkip(payload);
  } catch (const ComponentError&) {
    Violation(QStringLiteral("lähettäjän ohitusviesti oli viallinen"));
    return;
  }
  const quint32 expected = m_current >= 0 ? quint32(m_current) : NextFileFrom(m_next);
  if (skip.Index != expected || expected >= m_manifest.Entries.size()) {
    Violation(QStringLiteral("lähettäjä ohitti tiedoston, jota ei pyydetty"));
    return;
  }
  // FileFailed takes its index from m_current, which is still -1 when the sender skips a file it
  // never began.
  m_current = expected;  // what arrived of it goes
  FileFailed(skip.Reason == RefuseReason::Unreadable ? QStringLiteral("lähettäjä ei voinut lukea sitä")
                                                     : QStringLiteral("tiedosto muuttui lähettäjällä listaamisen jälkeen"));
}

// Needs m_current set. The writer drops what it has, and m_next moves past the file, so Position
// counts it whole and a later resume does not ask for it again.
void TreeDownload::FileFailed(const QString& why) {
  const quint32 index = quint32(m_current);
  m_writer->Discard();
  m_failed.push_back({index, why});
  m_current = -1;
  m_next = index + 1;
  ReportProgress();
  if (OnFileDone) OnFileDone(index, why);
}

void TreeDownload::TreeEnds() {
  // Folders may remain after the last file, so the check is that no file is left rather than that
  // m_next reached the end.
  if (m_current >= 0 || NextFileFrom(m_next) != m_manifest.Entries.size()) {
    Violation(QStringLiteral("lähettäjä lopetti ennen kuin kaikki tiedostot tulivat"));
    return;
  }
  const QString error = m_writer->Finish();
  TreeResult result;
  // The writer's own finish can fail although every file came; the result then says incomplete
  // with an empty list of failures.
  result.Complete = m_failed.empty() && error.isEmpty();
  for (const Failure& failure : m_failed) result.Failed.push_back(failure.Index);
  Send(pidExtTreeResult, EncodeTreeResult(result));
  if (!error.isEmpty()) {
    m_detail = error;
    Finish(End::WriteFailed, State::Done);
    return;
  }
  Finish(m_failed.empty() ? End::Complete : End::SomeFailed, State::Done);
}

void TreeDownload::Violation(const QString& detail) {
  m_detail = detail;
  StopWith(StopReason::Protocol, End::ProtocolError);
}

void TreeDownload::StopWith(StopReason reason, End end) {
  Send(pidExtStop, EncodeStop(reason));
  // While connected, packets already on their way are still owned and dropped until the sender's
  // stop comes. Without a connection no answer can come, so the state is Done at once.
  Finish(end, m_client.Connected() ? State::Stopping : State::Done);
}

// A stop that waits for its answer counts as done here, and the owner hears nothing more, having
// been told when it was sent.
void TreeDownload::ConnectionLost() {
  if (m_state == State::Stopping) m_state = State::Done;
  if (!Running()) return;
  Finish(End::ConnectionLost, State::Broken);
}

void TreeDownload::Finish(End end, State next) {
  // The state changes before the callback, so the owner sees the new one from within OnEnded.
  m_state = next;
  m_reportLater.stop();
  if (OnEnded) OnEnded(end);
}

}  // namespace vilkkula
