#include "TreeUpload.h"

#include "ComponentError.h"
#include "PacketFrame.h"

#include <QPointer>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vilkkula {

namespace {

// Frames gathered before they are handed to the connection together: many
// small files cost one send, not three each.
constexpr qsizetype kBatchBytes = 256 * 1024;
// Packets built in one turn of the event loop, so that the receiver's stop
// and everything else get their turn.
constexpr int kPacketsPerTurn = 512;
// Files up to this size go whole, several in one packet: the receiver
// handles one packet per turn of its event loop.
constexpr qint64 kSmallFile = 64 * 1024;
constexpr qint64 kRecordHeader = 4 + 4 + kDigestSize;
// Room kept for the small packets between files (a file's header, its
// end, a skip): below it a fresh share is waited for.
constexpr qint64 kControlRoom = 256;

// The source of file index, opened only when it is still what was listed:
// a regular file of the same size and time.
std::unique_ptr<QFile> OpenListed(const ServedTree& tree, quint32 index, RefuseReason& why) {
  const TreeEntry& entry = tree.Manifest.Entries[index];
  // Never through a link, and without waiting on a FIFO put in its place.
  const int descriptor = ::open(tree.Sources[index].constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    why = errno == ENOENT || errno == ELOOP ? RefuseReason::Changed : RefuseReason::Unreadable;
    return nullptr;
  }
  auto file = std::make_unique<QFile>();
  file->open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != entry.Size ||
      status.st_mtim.tv_sec != entry.MTimeSeconds || quint32(status.st_mtim.tv_nsec) != entry.MTimeNanoseconds) {
    why = RefuseReason::Changed;
    return nullptr;
  }
  return file;
}

}  // namespace

std::shared_ptr<const ServedTree> ServedTree::Make(TreeScan scan) {
  auto tree = std::make_shared<ServedTree>();
  tree->Manifest = std::move(scan.Manifest);
  tree->Sources = std::move(scan.Sources);
  tree->Offer = EncodeTreeManifest(tree->Manifest);
  tree->Digest = Sha256::Of(tree->Offer);
  const std::vector<TreeEntry>& entries = tree->Manifest.Entries;
  tree->SizeBefore.assign(entries.size() + 1, 0);
  for (size_t index = 0; index < entries.size(); ++index) {
    tree->SizeBefore[index + 1] = tree->SizeBefore[index] + entries[index].Size;
  }
  // The checks go with the tree, before what they read.
  tree->Checks = std::make_unique<TreePrefixChecks>([served = tree.get()](quint32 index) {
    RefuseReason why = RefuseReason::Changed;
    return std::unique_ptr<QIODevice>(OpenListed(*served, index, why));
  });
  return tree;
}

TreeUpload::TreeUpload(TSimpleTCPServerm& server, TSimpleTCPServerClient& client) : m_server(server), m_client(&client) {}

TreeUpload::~TreeUpload() = default;

bool TreeUpload::Verifies() const { return m_client && m_client->Agreed(kCapSha256); }

void TreeUpload::SendControl(qint32 id, const QByteArray& payload) {
  if (!m_client) return;
  QBuffer data;
  data.setData(payload);
  data.open(QIODevice::ReadOnly);
  m_server.SendPacketToClient(*m_client, id, qint32(payload.size()), &data, true);
}

void TreeUpload::Offer(std::shared_ptr<const ServedTree> tree) {
  if (!m_client || m_state != State::Idle) return;
  m_tree = std::move(tree);
  m_state = State::Offered;
  SendControl(pidExtTreeOffer, m_tree->Offer);
}

void TreeUpload::HandlePacket(qint32 id, const QByteArray& payload) {
  switch (id) {
    case pidExtTreeRequest:
      HandleRequest(payload);
      return;
    case pidExtDecline:
      if (m_state != State::Offered) return;
      m_state = State::Idle;
      if (OnDeclined) OnDeclined();
      return;
    case pidExtTreeResult:
      if (m_state == State::AwaitingResult) HandleResult(payload);
      return;
    case pidExtProgress:
      if (Sending() && m_reports) TakeProgress(payload);
      return;
    case pidExtStop:
      if (!Sending()) return;  // the answer to this side's own stop
      SendControl(pidExtStop, EncodeStop(StopReason::User));
      Finish(End::StoppedByReceiver);
      return;
    default:
      return;
  }
}

qint64 TreeUpload::Sent() const {
  const std::vector<qint64>& before = m_tree->SizeBefore;
  const size_t index = std::min<size_t>(m_index, before.size() - 1);
  return before[index] + (m_file ? m_position : 0);
}

void TreeUpload::TakeProgress(const QByteArray& payload) {
  const vilkkula::Acknowledged::Verdict verdict = m_acknowledged.Take(payload, Sent(), m_tree->SizeBefore.back());
  if (verdict != vilkkula::Acknowledged::Verdict::Breach) return;
  SendControl(pidExtStop, EncodeStop(StopReason::Protocol));
  Finish(End::ReceiverBrokeRules);
}

void TreeUpload::HandleRequest(const QByteArray& payload) {
  TreeRequest request;
  try {
    request = DecodeTreeRequest(payload);
  } catch (const ComponentError&) {
    SendControl(pidExtRefuse, EncodeRefuse(RefuseReason::Malformed));
    return;
  }
  if (m_state == State::Checking || Sending()) {
    SendControl(pidExtRefuse, EncodeRefuse(RefuseReason::Busy));
    return;
  }
  const bool answersOffer = m_state == State::Offered;
  m_state = State::Idle;
  if (OnRequest) {
    const QPointer<TreeUpload> alive(this);
    OnRequest(request, answersOffer);
    if (!alive || m_state != State::Idle) return;
  }
  if (!m_tree || request.ManifestDigest != m_tree->Digest) return Refuse(RefuseReason::NotOffered);
  const std::vector<TreeEntry>& entries = m_tree->Manifest.Entries;
  if (request.Index > entries.size() || request.Offset < 0) return Refuse(RefuseReason::TooLong);
  m_chunk = std::clamp<qint64>(request.MaxChunk, kSmallestChunk, kChunk);
  if (request.Offset == 0) return Start(request, std::nullopt);
  if (request.Index == entries.size() || !entries[request.Index].IsFile() ||
      request.Offset > entries[request.Index].Size) {
    return Refuse(RefuseReason::TooLong);
  }
  if (Verifies() && !request.PrefixDigest) return Refuse(RefuseReason::Malformed);
  RefuseReason why = RefuseReason::Changed;
  std::unique_ptr<QFile> source = OpenSource(request.Index, why);
  if (!source) return Refuse(why);
  if (!Verifies()) return Start(request, std::nullopt);  // nothing to check: taken at its word
  // What the receiver has must be the first bytes of the file as it is now:
  // checked as a single file's are, so that a storm of such requests costs
  // the sender no more than one read of the file at a time from an address.
  m_state = State::Checking;
  const QByteArray expected = *request.PrefixDigest;
  m_prefixCheck = m_tree->Checks->Check(
      request.Index, request.Offset, m_client->PeerAddress(),
      [this, request, expected](std::optional<Sha256> state, const QString&) {
        m_prefixCheck.reset();
        m_state = State::Idle;
        if (!state) return Refuse(RefuseReason::Unreadable);
        if (state->Digest() != expected) return Refuse(RefuseReason::Changed);
        Start(request, std::move(state));
      });
}

void TreeUpload::Refuse(RefuseReason reason) {
  m_state = State::Idle;
  SendControl(pidExtRefuse, EncodeRefuse(reason));
  if (OnRefused) OnRefused(reason);
}

std::unique_ptr<QFile> TreeUpload::OpenSource(quint32 index, RefuseReason& why) const {
  return OpenListed(*m_tree, index, why);
}

void TreeUpload::Start(const TreeRequest& request, std::optional<Sha256> prefix) {
  if (!m_client) return;
  m_state = State::Sending;
  m_index = request.Index;
  m_firstOffset = request.Offset;
  m_firstPrefix = std::move(prefix);
  m_file.reset();
  m_out.resize(0);
  m_batchStart = -1;
  m_client->SetExtensionTransfer(true);
  m_reports = m_client->Agreed(kCapProgress);
  m_acknowledged.Restart(m_tree->SizeBefore[request.Index] + request.Offset);
  ++m_run;
  SendControl(pidExtTreeStart, EncodeTreeStart({request.Index, request.Offset, qint32(m_chunk)}));
  if (!m_client) return;
  if (OnStarted) {
    const QPointer<TreeUpload> alive(this);
    OnStarted(request.Index, request.Offset);
    if (!alive) return;
  }
  Pump();
}

void TreeUpload::CloseBatch() {
  if (m_batchStart < 0) return;
  WriteFrameHeader(m_out.data() + m_batchStart, qint32(m_out.size() - m_batchStart), pidExtTreeFiles);
  m_batchStart = -1;
}

void TreeUpload::Append(qint32 id, const QByteArray& payload) {
  CloseBatch();
  const qsizetype at = m_out.size();
  m_out.resize(at + kFrameHeaderSize);
  WriteFrameHeader(m_out.data() + at, qint32(kFrameHeaderSize + payload.size()), id);
  m_out.append(payload);
}

bool TreeUpload::Flush() {
  CloseBatch();
  if (m_out.isEmpty() || !m_client) return m_client != nullptr;
  const QPointer<TreeUpload> alive(this);
  if (!m_server.SendDataFrame(*m_client, m_out)) return false;  // reported; the connection is gone
  if (!alive) return false;
  // Filled again in place once the socket has let go of it: fresh buffers
  // of this size cost a page fault for every page.
  if (m_out.isDetached()) {
    m_out.resize(0);
  } else {
    m_out = QByteArray();
    m_out.reserve(kBatchBytes + m_chunk + kFrameHeaderSize);
  }
  return true;
}

bool TreeUpload::Refill(qint64& room) {
  if (!Flush()) return false;
  room = m_server.RoomToSend(*m_client);
  if (room > 0) return true;
  m_server.WhenRoomToSend(*m_client, [alive = QPointer<TreeUpload>(this), run = m_run] {
    if (alive && alive->m_run == run) alive->Pump();
  });
  return false;
}

void TreeUpload::NextFile() {
  m_file.reset();
  m_hash.reset();
  ++m_index;
  m_firstOffset = 0;
  m_firstPrefix.reset();
}

void TreeUpload::Pump() {
  if (!m_client) return;
  if (m_state == State::AwaitingResult) {
    Flush();  // the end of the tree
    return;
  }
  if (m_state != State::Sending) return;
  const std::vector<TreeEntry>& entries = m_tree->Manifest.Entries;
  // Never more at a time than this connection's share of the send backlog:
  // receivers that stopped reading hold at most theirs, and the others
  // still get room.
  qint64 room = 0;
  if (!Refill(room)) return;
  for (int packets = 0; packets < kPacketsPerTurn; ++packets) {
    if ((m_out.size() >= kBatchBytes || room - m_out.size() < kControlRoom) && !Refill(room)) return;
    if (!m_file) {
      while (m_index < entries.size() && !entries[m_index].IsFile()) ++m_index;
      if (m_index >= entries.size()) {
        Append(pidExtTreeEnd, {});
        m_state = State::AwaitingResult;
        Flush();
        return;
      }
      const qint64 size = entries[m_index].Size;
      if (m_firstOffset == 0 && size <= std::min(kSmallFile, m_chunk - kRecordHeader)) {
        const qint64 whole = kFrameHeaderSize + kRecordHeader + size;
        if (whole > room - m_out.size() && !m_out.isEmpty()) {
          if (!Refill(room)) return;
        }
        // One that does not fit even a fresh share goes as a large one does.
        if (whole <= room - m_out.size()) {
          AddWhole();
          continue;
        }
      }
      RefuseReason why = RefuseReason::Changed;
      m_file = OpenSource(m_index, why);
      if (!m_file) {
        Append(pidExtTreeSkip, EncodeTreeSkip({m_index, why}));
        if (OnSkipped) OnSkipped(m_index, why);
        NextFile();
        continue;
      }
      if (Verifies()) m_hash = m_firstPrefix ? std::move(*m_firstPrefix) : Sha256();
      m_position = m_firstOffset;
      Append(pidExtTreeFile, EncodeTreeFile({m_index, m_position}));
      continue;
    }
    const qint64 left = entries[m_index].Size - m_position;
    if (left == 0) {
      Append(pidExtTreeFileEnd, EncodeTreeFileEnd({m_index, m_hash ? std::optional(m_hash->Digest()) : std::nullopt}));
      NextFile();
      continue;
    }
    qint64 count = std::min({m_chunk, left, room - m_out.size() - kFrameHeaderSize});
    // Rather a fresh share than a small piece beside what was gathered.
    if (count < std::min(m_chunk, left) && !m_out.isEmpty()) {
      if (!Refill(room)) return;
      count = std::min({m_chunk, left, room - kFrameHeaderSize});
    }
    if (count <= 0) {
      // Only ever below the smallest share; waits for the next.
      if (!Refill(room)) return;
      continue;
    }
    // Read straight into the frame that carries it.
    CloseBatch();
    const qsizetype at = m_out.size();
    m_out.resize(at + kFrameHeaderSize + count);
    char* const data = m_out.data() + at + kFrameHeaderSize;
    const qint64 read = m_file->seek(m_position) ? m_file->read(data, count) : -1;
    if (read != count) {
      // It shrank or failed while it was read: the receiver drops what it has of it.
      m_out.resize(at);
      Append(pidExtTreeSkip, EncodeTreeSkip({m_index, RefuseReason::Changed}));
      if (OnSkipped) OnSkipped(m_index, RefuseReason::Changed);
      NextFile();
      continue;
    }
    WriteFrameHeader(m_out.data() + at, qint32(kFrameHeaderSize + count), pidExtData);
    if (m_hash) m_hash->Add(data, count);
    m_position += count;
  }
  if (!Flush()) return;
  QTimer::singleShot(0, this, [this, run = m_run] {
    if (m_run == run) Pump();
  });
}

// Read with plain calls, straight into the packet that carries it: for
// thousands of small files, every call and every copy counts.
void TreeUpload::AddWhole() {
  const TreeEntry& entry = m_tree->Manifest.Entries[m_index];
  const qint64 size = entry.Size;
  if (m_batchStart >= 0 && m_out.size() - m_batchStart - kFrameHeaderSize + kRecordHeader + size > m_chunk) {
    CloseBatch();
  }
  const int descriptor = ::open(m_tree->Sources[m_index].constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  RefuseReason why = errno == ENOENT || errno == ELOOP ? RefuseReason::Changed : RefuseReason::Unreadable;
  if (descriptor >= 0) {
    why = RefuseReason::Changed;
    if (m_batchStart < 0) {
      m_batchStart = m_out.size();
      m_out.resize(m_batchStart + kFrameHeaderSize);
    }
    const qsizetype record = m_out.size();
    m_out.resize(record + kRecordHeader + size);
    char* const data = m_out.data() + record + kRecordHeader;
    struct stat status {};
    const bool whole = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == size &&
                       status.st_mtim.tv_sec == entry.MTimeSeconds &&
                       quint32(status.st_mtim.tv_nsec) == entry.MTimeNanoseconds &&
                       ::read(descriptor, data, size_t(size)) == size;
    ::close(descriptor);
    if (whole) {
      const std::optional<QByteArray> digest =
          Verifies() ? std::optional(Sha256::Of(QByteArrayView(data, size))) : std::nullopt;
      QByteArray header;
      AppendTreeFileRecord(header, {m_index, digest}, nullptr, 0);
      // Without a digest the record's header is shorter: the bytes move up.
      if (header.size() < kRecordHeader) std::memmove(data - kRecordHeader + header.size(), data, size_t(size));
      std::memcpy(m_out.data() + record, header.constData(), size_t(header.size()));
      m_out.resize(record + header.size() + size);
      NextFile();
      return;
    }
    m_out.resize(record);
    if (record == m_batchStart + kFrameHeaderSize) {
      m_out.resize(m_batchStart);  // an empty packet is not sent
      m_batchStart = -1;
    }
  }
  Append(pidExtTreeSkip, EncodeTreeSkip({m_index, why}));
  if (OnSkipped) OnSkipped(m_index, why);
  NextFile();
}

void TreeUpload::HandleResult(const QByteArray& payload) {
  TreeResult result;
  try {
    result = DecodeTreeResult(payload, qsizetype(m_tree->Manifest.Entries.size()));
  } catch (const ComponentError&) {
    Finish(End::SomeFailed);
    return;
  }
  std::vector<quint32> failed;
  for (const quint32 index : result.Failed) {
    if (index < m_tree->Manifest.Entries.size()) failed.push_back(index);
  }
  Finish(result.Complete && failed.empty() ? End::Delivered : End::SomeFailed, failed);
}

void TreeUpload::Stop() {
  if (!Sending()) {
    m_state = State::Idle;
    m_prefixCheck.reset();
    return;
  }
  SendControl(pidExtStop, EncodeStop(StopReason::User));
  Finish(End::StoppedHere);
}

void TreeUpload::ConnectionLost() {
  m_client = nullptr;
  m_prefixCheck.reset();
  if (Sending()) {
    Finish(End::ConnectionLost);
  } else {
    m_state = State::Idle;
  }
}

void TreeUpload::Finish(End end, const std::vector<quint32>& failed) {
  m_state = State::Idle;
  if (m_client) m_client->SetExtensionTransfer(false);
  ++m_run;
  m_file.reset();
  m_hash.reset();
  m_out = QByteArray();
  m_batchStart = -1;
  if (OnEnded) OnEnded(end, failed);
}

TreeUploadPtr NewTreeUpload(TSimpleTCPServerm& server, TSimpleTCPServerClient& client) {
  return TreeUploadPtr(std::make_unique<TreeUpload>(server, client).release());
}

}  // namespace vilkkula
