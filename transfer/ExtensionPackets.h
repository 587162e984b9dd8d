#pragma once

// The extension two Vilkkula programs agree on: packets that let them move
// files of any size at the speed of the link and check every file end to
// end. A peer that does not know these identifiers hands them to its
// application, which ignores them; it is never sent anything else of the
// extension. docs/protocol.md describes the packets and their order.

#include "ExtensionHello.h"

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace vilkkula {

// The packets after the hello (ExtensionHello.h), in its range.
enum ExtensionPacketId : qint32 {
  pidExtOffer = 0x564B0002,
  pidExtRequest = 0x564B0003,
  pidExtDecline = 0x564B0004,
  pidExtStart = 0x564B0005,
  pidExtRefuse = 0x564B0006,
  pidExtData = 0x564B0007,
  pidExtEnd = 0x564B0008,
  pidExtResult = 0x564B0009,
  pidExtStop = 0x564B000A,
  pidExtResumeToken = 0x564B000B,
};

// What a side can do; the two sides use what both have.
enum ExtensionCapability : quint32 {
  kCapStreamed = 1u << 0,     // 64-bit offers, data streamed without a request per packet
  kCapSha256 = 1u << 1,       // whole-file SHA-256, checked at the end and on every resume
  kCapAutoResume = 1u << 2,   // a broken download is resumed by itself: the receiver reconnects, the sender answers
};
inline constexpr quint32 kAllCapabilities = kCapStreamed | kCapSha256 | kCapAutoResume;

inline constexpr qsizetype kDigestSize = 32;
// A secret of 128 random bits that lets a receiver resume without the
// sender's user being asked.
inline constexpr qsizetype kResumeTokenSize = 16;

// pidExtOffer: the sender offers a file of Size bytes named Name.
struct ExtOffer {
  qint64 Size = 0;
  QByteArray Name;
};
QByteArray EncodeOffer(const ExtOffer& offer);

// pidExtRequest: the receiver asks for the file Name from Offset on, in
// answer to an offer or to resume; PrefixDigest is the SHA-256 of the
// Offset bytes it already has, when the two verify.
struct ExtRequest {
  qint64 Offset = 0;
  qint32 MaxChunk = 0;  // the largest data payload it takes in one packet
  std::optional<QByteArray> PrefixDigest;
  QByteArray Name;
  // The token the sender gave with the Start of the transfer this request
  // resumes, when it gave one.
  std::optional<QByteArray> ResumeToken = std::nullopt;
};
QByteArray EncodeRequest(const ExtRequest& request);

// pidExtStart: the sender's yes; Size - Offset bytes of data follow at once,
// in packets of at most Chunk bytes, then pidExtEnd.
struct ExtStart {
  qint64 Offset = 0;
  qint64 Size = 0;
  qint32 Chunk = 0;
  // The sender found the request's first Offset bytes to have its digest.
  bool PrefixChecked = false;
};
QByteArray EncodeStart(const ExtStart& start);

// pidExtRefuse: the sender's no, and why.
enum class RefuseReason : qint32 {
  NotOffered = 1,  // no such file is offered to this receiver
  Changed = 2,     // the file's first Offset bytes are not what the receiver has
  TooLong = 3,     // the receiver has more than the file holds
  Declined = 4,    // the sender's user said no
  Busy = 5,        // a transfer already runs on this connection
  Unreadable = 6,  // the sender cannot read its file
  Malformed = 7,   // the request could not be read
};
QByteArray EncodeRefuse(RefuseReason reason);

// pidExtResumeToken: right after a Start, when the two agreed on automatic
// resume: the payload is the token itself (kResumeTokenSize bytes).
QByteArray DecodeResumeToken(const QByteArray& payload);
// Whether two tokens are the same, in a time that does not depend on where
// they differ; an empty or short token matches nothing.
bool SameResumeToken(const QByteArray& a, const QByteArray& b);

// pidExtEnd: all data has been sent; the SHA-256 of the whole file when the
// two verify.
struct ExtEnd {
  std::optional<QByteArray> FileDigest;
};
QByteArray EncodeEnd(const ExtEnd& end);

// pidExtResult: what the receiver made of the file, with its own digest.
enum class TransferOutcome : qint32 {
  Complete = 0,     // every byte arrived and, when verified, the digests match
  Mismatch = 1,     // the digests differ: the file is not the one sent
  Incomplete = 2,   // the data did not add up to the size
};
struct ExtResult {
  TransferOutcome Outcome = TransferOutcome::Complete;
  std::optional<QByteArray> FileDigest;
};
QByteArray EncodeResult(const ExtResult& result);

// pidExtStop: either side ends the running transfer; the other answers with
// a stop of its own unless it had stopped first.
enum class StopReason : qint32 {
  User = 0,        // the user stopped it
  ReadFailed = 1,  // the sender could not read its file
  WriteFailed = 2, // the receiver could not write its file
  Protocol = 3,    // the peer broke the extension's rules
};
QByteArray EncodeStop(StopReason reason);

// The readers raise "Stream read error" for a payload shorter than its
// fields or with a digest flag but no digest; values out of range are the
// caller's to judge.
ExtOffer DecodeOffer(const QByteArray& payload);
ExtRequest DecodeRequest(const QByteArray& payload);
ExtStart DecodeStart(const QByteArray& payload);
RefuseReason DecodeRefuse(const QByteArray& payload);
ExtEnd DecodeEnd(const QByteArray& payload);
ExtResult DecodeResult(const QByteArray& payload);
StopReason DecodeStop(const QByteArray& payload);

}  // namespace vilkkula
