#pragma once

// The sending side of a transfer of several files and folders on one
// connection of a server: offers the manifest, answers the receiver's
// request by itself (checking the prefix of a file it resumes), then sends
// every file from the one asked for, back to back: a header, the data, the
// file's SHA-256, the next file, with no answer waited for between them.
// A file that changed since it was listed is skipped and never spliced.

#include "PrefixChecks.h"
#include "PrefixHash.h"
#include "ProgressReport.h"
#include "ServerEndpoint.h"
#include "TreePackets.h"
#include "TreePrefixChecks.h"
#include "TreeScan.h"

#include <QFile>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace vilkkula {

// A tree a sender serves: its manifest, where each entry is read from, and
// the offer as it goes on the wire, whose SHA-256 a request names, and the
// checks of resume requests against its files, which every connection shares.
struct ServedTree {
  TreeManifest Manifest;
  std::vector<QByteArray> Sources;
  QByteArray Offer;
  QByteArray Digest;
  // The bytes of the files listed before each entry, and all of them last:
  // where a transfer stands in the tree.
  std::vector<qint64> SizeBefore;
  std::unique_ptr<TreePrefixChecks> Checks;

  static std::shared_ptr<const ServedTree> Make(TreeScan scan);
};

class TreeUpload final : public QObject {
 public:
  static constexpr qint32 kChunk = 1024 * 1024;
  static constexpr qint32 kSmallestChunk = 4096;

  enum class End {
    Delivered,          // every file arrived and, when the two verify, matched
    SomeFailed,         // the receiver names the files that did not arrive intact
    StoppedHere,        // this side stopped it
    StoppedByReceiver,  // the receiver stopped it
    ReceiverBrokeRules, // the receiver reported more than it was sent
    ConnectionLost,     // the connection went while it ran
  };

  TreeUpload(TSimpleTCPServerm& server, TSimpleTCPServerClient& client);
  ~TreeUpload() override;

  TSimpleTCPServerClient* Connection() const { return m_client; }
  bool Verifies() const;
  bool Sending() const { return m_state == State::Sending || m_state == State::AwaitingResult; }
  bool Busy() const { return m_state != State::Idle; }
  const std::shared_ptr<const ServedTree>& Tree() const { return m_tree; }
  // The entry being sent, for a gauge: the files before it have gone.
  quint32 FileIndex() const { return m_index; }
  // The bytes of the tree the receiver has, in the manifest's order: what
  // it reported when it reports, otherwise what was handed on.
  qint64 Acknowledged() const { return m_reports ? m_acknowledged.Have() : Sent(); }

  // What this connection is served: a request for it is answered even
  // before (or without) an offer, as a receiver coming back to resume sends one.
  void Serve(std::shared_ptr<const ServedTree> tree) { m_tree = std::move(tree); }
  void Offer(std::shared_ptr<const ServedTree> tree);
  void Stop();
  void HandlePacket(qint32 id, const QByteArray& payload);
  void ConnectionLost();

  // A request arrived: in answer to the offer, or on its own to resume.
  std::function<void(const TreeRequest& request, bool answersOffer)> OnRequest;
  std::function<void()> OnDeclined;
  std::function<void(RefuseReason reason)> OnRefused;
  std::function<void(quint32 index, qint64 offset)> OnStarted;
  std::function<void(quint32 index, RefuseReason reason)> OnSkipped;
  std::function<void(End end, const std::vector<quint32>& failed)> OnEnded;

 private:
  enum class State { Idle, Offered, Checking, Sending, AwaitingResult };

  void HandleRequest(const QByteArray& payload);
  void Refuse(RefuseReason reason);
  void Start(const TreeRequest& request, std::optional<Sha256> prefix);
  std::unique_ptr<QFile> OpenSource(quint32 index, RefuseReason& why) const;
  void Pump();
  // Hands what was gathered to the connection; false when the connection went.
  bool Flush();
  // Flushes and takes this connection's share of the send backlog as room;
  // false when it must wait for room (Pump runs again then) or the
  // connection went.
  bool Refill(qint64& room);
  void Append(qint32 id, const QByteArray& payload);
  void NextFile();
  // Adds the open file, small, whole to the packet of small files.
  void AddWhole();
  // Closes the packet of small files into the frames to send.
  void CloseBatch();
  void SendControl(qint32 id, const QByteArray& payload);
  void HandleResult(const QByteArray& payload);
  void TakeProgress(const QByteArray& payload);
  // The bytes of the tree handed on, in the manifest's order.
  qint64 Sent() const;
  void Finish(End end, const std::vector<quint32>& failed = {});

  TSimpleTCPServerm& m_server;
  TSimpleTCPServerClient* m_client;
  State m_state = State::Idle;
  std::shared_ptr<const ServedTree> m_tree;
  std::unique_ptr<TreePrefixChecks::Ticket> m_prefixCheck;  // the running check, abandoned with it
  qint64 m_chunk = kChunk;
  quint64 m_run = 0;  // counts transfers, so a late turn of an ended one does nothing

  // Where the sending stands: the entry, the file open of it, its offset.
  quint32 m_index = 0;
  qint64 m_firstOffset = 0;
  std::optional<Sha256> m_firstPrefix;
  std::unique_ptr<QFile> m_file;
  qint64 m_position = 0;
  std::optional<Sha256> m_hash;
  QByteArray m_out;           // whole frames, handed over together
  qsizetype m_batchStart = -1;  // where in m_out the packet of small files being filled begins
  bool m_reports = false;       // the receiver of the running transfer reports its progress
  vilkkula::Acknowledged m_acknowledged;
};

struct TreeUploadLaterDelete {
  void operator()(TreeUpload* upload) const { upload->deleteLater(); }
};
using TreeUploadPtr = std::unique_ptr<TreeUpload, TreeUploadLaterDelete>;
TreeUploadPtr NewTreeUpload(TSimpleTCPServerm& server, TSimpleTCPServerClient& client);

}  // namespace vilkkula
