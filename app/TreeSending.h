#pragma once

// The sending half with several files or folders chosen: lists them once,
// shows their count and total size, offers them in one go to a Vilkkula
// receiver that takes folders and sends them back to back. A receiver that
// broke off comes back by itself and goes on where it stopped. A receiver
// that takes one file at a time is told nothing and sent nothing: the user
// is told to send one file at a time, as vilkkula-cli does.

#include "ServerEndpoint.h"
#include "TransferStatus.h"
#include "TreeUpload.h"

#include <QByteArray>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

namespace vilkkula {

class TForm1;

class TreeSending {
 public:
  explicit TreeSending(TForm1& form);
  ~TreeSending();
  TreeSending(const TreeSending&) = delete;
  TreeSending& operator=(const TreeSending&) = delete;

  void SetReturnTime(std::chrono::milliseconds time) { m_returnWait.setInterval(time); }

  // Lists paths and shows what goes; the skipped paths are told. False
  // when nothing can go (the user was told why); then nothing is chosen.
  bool Choose(const QStringList& paths);
  // Whatever was chosen or agreed is void.
  void Clear();
  bool Chosen() const { return m_tree != nullptr; }
  // Offered, sending, or waiting for its receiver's return.
  bool Busy() const { return m_stage != Stage::None; }
  bool Sending() const { return m_stage == Stage::Sending || m_stage == Stage::AwaitingReturn; }
  bool AwaitsReturn() const { return m_stage == Stage::AwaitingReturn; }

  // "Lähetä tiedosto" with the tree chosen.
  void Offer(TSimpleTCPServerClient& client);
  // Whether the packet was this transfer's business (and handled).
  bool HandlePacket(TSimpleTCPServerClient& client, qint32 id, const QByteArray& payload);
  void ReceiverLeft(const TSimpleTCPServerClient& client);
  void ShowProgress();
  // Listening stopped: whoever the tree went to is gone.
  void StopListening();
  void Close();

 private:
  enum class Stage { None, Offered, Sending, AwaitingReturn };

  // The upload for client, its events bound.
  void MakeUpload(TSimpleTCPServerClient& client);
  void Started();
  void Ended(TreeUpload::End end, const std::vector<quint32>& failed);
  // Ready for the next transfer; why, when given, tells the user how the
  // last one ended.
  void End(const QString& why);
  QString FailedNames(const std::vector<quint32>& failed) const;

  TForm1& m_form;
  TSimpleTCPServerm& Server1;
  std::shared_ptr<const ServedTree> m_tree;
  QString m_totals;                  // "3 tiedostoa, 12 Mt 0 t"
  TreeUploadPtr m_upload;
  Stage m_stage = Stage::None;
  QByteArray m_userName;  // who the tree goes to; only that receiver resumes it
  bool m_returns = false;  // and whether it comes back by itself after a break
  QTimer m_returnWait;
  TransferStatus m_status;
};

}  // namespace vilkkula
