#pragma once

// `vilkkula-cli receive`: connects, registers, takes the first offered file
// (or continues a partial one) and writes it to disk.

#include "ClientEndpoint.h"
#include "CommandLine.h"
#include "Download.h"
#include "DownloadFile.h"
#include "PairStore.h"
#include "PrivateChannel.h"
#include "PrefixHash.h"
#include "Reconnection.h"
#include "SenderSearch.h"
#include "Session.h"
#include "SilenceWatch.h"
#include "TreeDownload.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

namespace vilkkula::cli {

class FileReceiver final : public Session {
  Q_DECLARE_TR_FUNCTIONS(vilkkula::cli::FileReceiver)

 public:
  FileReceiver(ReceiveOptions options, Console& console);
  // Removes a file it created that never got a byte, unless it succeeded.
  ~FileReceiver() override;

  // Opens the partial file (when resuming), finds the sender when not given
  // its address, and connects; a failure finishes the session.
  void Start();
  // Ctrl-C: asks the sender to stop at the next packet where a transfer
  // runs, keeps what has arrived, and ends.
  void Interrupt();

 private:
  // Where the download stands; it decides what the sender may do next.
  enum class Phase {
    Registering,  // connecting and registering: the sender's endpoint answers by itself
    Waiting,      // for an offer or a resume answer, which a person may be deciding
    Asking,       // a Vilkkula sender is asked for the file (from where the file here ends)
    Receiving,    // the file is coming
    Received,     // the whole file is here; nothing that arrives now changes that
  };

  // Looks for the sender in the local network: the only one there, or the
  // one named as the host.
  void FindSender();
  void HandleFound(const std::vector<FoundSender>& senders);
  void Connect(const QString& host, quint16 port);
  // With a Vilkkula sender that can: the rest of the connection in TLS,
  // keyed from the code or from the pair the two remember.
  void MakePrivate(TSimpleTCPServerClient& connection);
  void HandlePrivacy(const PrivateOutcome& outcome);
  // A sender without privacy: told, and refused when this address is a
  // remembered pair's. False when refused.
  bool AcceptNotPrivate();

  void HandleOffer(qint32 streamSize, const QByteArray& dataInfo, bool& accept, qint32& packetSize);
  void HandlePacket(const QByteArray& payload);
  // Closes the file written, still found at its path; otherwise the session
  // fails.
  bool CloseReceivedFile();
  void HandleComplete();
  void HandleSenderStopped();
  void HandleUnknownPacket(const QBuffer& data, qint32 id);
  void HandleResumeAccepted(const QByteArray& payload);
  void HandleDisconnected();
  void HandleSilence();
  void SendResumeRequest();
  void StartReceiving(qint64 expectedSize, qint64 already);
  void WaitForDelivery();
  // Ends as what was received deserves, whatever happens after it.
  void FinishReceived();
  // Where an offered file goes: the output path itself, or the offered name
  // made safe inside the output folder.
  OpenedFile OpenTarget(const QByteArray& offeredName) const;
  // Ends with a failure, unless the whole file is already here: then
  // whatever went wrong afterwards changes nothing.
  void Fail(const QString& message);
  // What the user keeps of a broken download, to append to its message.
  QString PartialNote() const;

  // --- With a Vilkkula sender: any size, streamed, checked, resumed by
  // itself after a break ------------------------------------------------------

  bool SenderIsVilkkula() const { return m_client.Agreed(kCapStreamed); }
  void HandleStreamedOffer(const ExtOffer& offer);
  // Asks for name from where the file open in m_file ends, once its first
  // bytes are hashed (off the event loop: a large file takes a while).
  void RequestFromWhatIsThere(const QByteArray& name);
  void RequestStreamed(const QByteArray& name, Sha256 prefix);
  void HandleStreamedStart(qint64 offset, qint64 size);
  void HandleStreamedEnd(vilkkula::Download::End end);
  void CompleteStreamed(bool verified);
  // Keeps the NAME.part at partPath aside (NAME.part.old) and opens a new
  // one in its place; false when either could not be done.
  bool StartAgainFromZero(const QString& partPath);
  void StartReconnecting();
  void Reconnect(int attempt);

  // --- Several files and folders from a Vilkkula sender, into the output
  // folder (FileReceiverTree.cpp) ----------------------------------------------

  void SetUpTree();
  void HandleTreeOffer(const TreeManifest& manifest);
  void HandleTreeStarted(quint32 index, qint64 offset);
  void HandleTreeFileDone(quint32 index, const QString& failure);
  void HandleTreeEnd(vilkkula::TreeDownload::End end);
  // Where a resume of the tree asks from, for the user.
  QString TreePositionText() const;
  
  const ReceiveOptions m_options;
  std::shared_ptr<PairStore> m_pairs = std::make_shared<PairStore>();
  QByteArray m_code;  // asked once, kept for the connections that follow
  QString m_host;  // where it connects: the address given, or the sender's found
  quint16 m_port = 0;
  std::unique_ptr<SenderSearch> m_search;
  TSimpleTCPClientm m_client;
  vilkkula::Download m_streamed{m_client};
  vilkkula::TreeDownload m_tree{m_client};
  QString m_treeTotals;  // "3 tiedostoa, 12 Mt 0 t"
  // How the session ends once everything has come: some files of a tree
  // may have failed.
  int m_receivedCode = kSucceeded;
  QString m_receivedMessage;
  qsizetype m_treeFailuresTold = 0;
  QByteArray m_requestedName;     // what the streamed download asks for
  QString m_finalPath;            // where a NAME.part goes once checked; empty when written in place
  bool m_resumingPart = false;    // m_file is a NAME.part found from before
  QString m_asidePath;             // a NAME.part from before, kept until the new file is whole
  bool m_createdHere = false;     // m_file was created under the offered name by this download
  std::unique_ptr<PrefixHash> m_prefixHash;
  Reconnection m_reconnection;
  bool m_resumesByItself = false;
  std::unique_ptr<DownloadFile> m_file;
  Phase m_phase = Phase::Registering;
  qint64 m_expectedSize = 0;
  bool m_interrupted = false;
  SilenceWatch m_silence;
  QTimer m_deliveryTimer;
};

}  // namespace vilkkula::cli
