#pragma once

// `vilkkula-cli send PATH...` with several paths or a folder: lists every
// file and folder once, offers them all in one go to each Vilkkula
// receiver whose registration it accepted, and sends them back to back. A
// receiver that cannot take several files is told so, and the sender ends
// before it serves anyone (a single file goes through FileSender as ever).

#include "CommandLine.h"
#include "ReportGate.h"
#include "SenderPrivacy.h"
#include "ServerEndpoint.h"
#include "ServicePublisher.h"
#include "Session.h"
#include "TreeTotals.h"
#include "TreeUpload.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QTimer>

#include <map>
#include <memory>

namespace vilkkula::cli {

class TreeSender final : public Session {
  Q_DECLARE_TR_FUNCTIONS(vilkkula::cli::TreeSender)

 public:
  TreeSender(SendOptions options, Console& console);
  ~TreeSender() override;

  void Start();
  void Interrupt();

 private:
  enum class Told { Registered, Started, Skipped, Refused, Delivered, Failed, Lost, Stalled, Breach, Private };
  // True when it was told, not held back as one of many alike.
  bool Tell(const TSimpleTCPServerClient& client, Told kind, const QString& text);
  // Who an event is about.
  QJsonObject ReceiverFields(const TSimpleTCPServerClient& client) const;

  void HandleRegistered(TSimpleTCPServerClient& client);
  void Offer(const TSimpleTCPServerClient* client);
  void HandleEnd(TSimpleTCPServerClient* client, TreeUpload::End end, const std::vector<quint32>& failed);
  void HandleDisconnected(const TSimpleTCPServerClient& client);
  void HandleUnknownPacket(TSimpleTCPServerClient& client, QBuffer& data, qint32 id);
  void HandleServerError(const QString& message);
  void GiveUpOnStalled();
  void FinishIfDone();
  void StartPublishing();
  TSimpleTCPServerClient* FindListed(const TSimpleTCPServerClient* client) const;
  QString EntryText(quint32 index) const;

  const SendOptions m_options;
  // With a Vilkkula receiver that can: the rest of the connection in TLS,
  // keyed from the code or from the pair the two remember.
  SenderPrivacy m_privacy{m_options.Name, m_console,
                          [this](const TSimpleTCPServerClient& client, const QString& text) {
                            Tell(client, Told::Private, text);
                          }};
  std::shared_ptr<const ServedTree> m_tree;
  QString m_totals;  // "3 tiedostoa, 12 Mt 0 t"
  std::map<const TSimpleTCPServerClient*, TreeUploadPtr> m_uploads;
  // Receivers whose tree broke off, by user name, and until when they are
  // waited for to come back and resume it.
  std::map<QByteArray, QDeadlineTimer> m_comingBack;
  QTimer m_comingBackTimer;
  int m_delivered = 0;  // receivers that got every file
  int m_failed = 0;     // receivers that got the tree but not every file intact
  QTimer m_stallTimer;
  ReportGate m_log;
  std::unique_ptr<ServicePublisher> m_publisher;
  QString m_publishedNote;
  TSimpleTCPServerm m_server;  // declared last: its connections go before the uploads' files
};

}  // namespace vilkkula::cli
