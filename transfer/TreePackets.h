#pragma once

// The packets of a transfer of several files and folders between two
// Vilkkula programs that agreed on Tree: the offer is the manifest, one
// request answers it (or resumes it at a file and an offset), and the files
// follow one another back to back, each with its own SHA-256, without an
// answer between them. docs/protocol.md gives the order and the bytes.

#include "ExtensionPackets.h"
#include "PacketFrame.h"
#include "TreeManifest.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace vilkkula {

// Several files and folders in one transfer.
inline constexpr quint32 kCapTree = 1u << 4;

enum TreePacketId : qint32 {
  pidExtTreeOffer = 0x564B0020,
  pidExtTreeRequest = 0x564B0021,
  pidExtTreeStart = 0x564B0022,
  pidExtTreeFile = 0x564B0023,
  pidExtTreeFileEnd = 0x564B0024,
  pidExtTreeSkip = 0x564B0025,
  pidExtTreeEnd = 0x564B0026,
  pidExtTreeResult = 0x564B0027,
  pidExtTreeFiles = 0x564B0028,
};
inline constexpr qint32 kFirstTreePacket = 0x564B0020;
inline constexpr qint32 kLastTreePacket = 0x564B003F;
inline bool IsTreePacket(qint32 id) { return id >= kFirstTreePacket && id <= kLastTreePacket; }

// pidExtTreeOffer carries the manifest (TreeManifest.h); what names it is
// the SHA-256 of that payload.

// pidExtTreeRequest: the receiver wants the offered tree from entry Index
// on, and of that entry (a file) from Offset on; PrefixDigest is the
// SHA-256 of the Offset bytes it has of it, when the two verify.
struct TreeRequest {
  QByteArray ManifestDigest;
  quint32 Index = 0;
  qint64 Offset = 0;
  qint32 MaxChunk = 0;
  std::optional<QByteArray> PrefixDigest;
};
QByteArray EncodeTreeRequest(const TreeRequest& request);
TreeRequest DecodeTreeRequest(const QByteArray& payload);

// pidExtTreeStart: the sender's yes; the files from Index follow.
struct TreeStart {
  quint32 Index = 0;
  qint64 Offset = 0;
  qint32 Chunk = 0;
};
QByteArray EncodeTreeStart(const TreeStart& start);
TreeStart DecodeTreeStart(const QByteArray& payload);

// pidExtTreeFile: the data of file Index from Offset on follows, in
// pidExtData packets.
struct TreeFileHeader {
  quint32 Index = 0;
  qint64 Offset = 0;
};
QByteArray EncodeTreeFile(const TreeFileHeader& file);
TreeFileHeader DecodeTreeFile(const QByteArray& payload);

// pidExtTreeFileEnd: all of file Index has been sent; the SHA-256 of the
// whole file when the two verify.
struct TreeFileEnd {
  quint32 Index = 0;
  std::optional<QByteArray> FileDigest;
};
QByteArray EncodeTreeFileEnd(const TreeFileEnd& end);
TreeFileEnd DecodeTreeFileEnd(const QByteArray& payload);

// pidExtTreeSkip: file Index does not come (any more): it changed since it
// was listed, or cannot be read. Reason as pidExtRefuse's.
struct TreeSkip {
  quint32 Index = 0;
  RefuseReason Reason = RefuseReason::Changed;
};
QByteArray EncodeTreeSkip(const TreeSkip& skip);
TreeSkip DecodeTreeSkip(const QByteArray& payload);

// pidExtTreeFiles: whole small files, one after another, each a record of
// its index, its digest when the two verify, and its bytes (as many as the
// manifest lists for it): one packet in place of three for each.
struct TreeFileRecord {
  quint32 Index = 0;
  std::optional<QByteArray> FileDigest;
};
void AppendTreeFileRecord(QByteArray& payload, const TreeFileRecord& record, const char* data, qint64 size);
// Reads the header of the record at `at` and moves past it; the record's
// bytes follow there. "Stream read error" when the payload ends first.
TreeFileRecord ReadTreeFileRecord(const QByteArray& payload, qsizetype& at);

// pidExtTreeResult: what the receiver made of the tree: the files that
// failed (a digest that differs, or skipped), by index.
struct TreeResult {
  bool Complete = true;  // every file arrived and, when verified, matched
  std::vector<quint32> Failed;
};
QByteArray EncodeTreeResult(const TreeResult& result);
// At most most indices are read; more is "Stream read error".
TreeResult DecodeTreeResult(const QByteArray& payload, qsizetype most);

}  // namespace vilkkula
