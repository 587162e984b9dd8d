#pragma once

// `vilkkula-cli send`: listens, offers one file to every receiver whose
// registration it accepted, sends it on acceptance to each at once, and
// answers resume requests for that file by itself.

#include "CommandLine.h"
#include "ReportGate.h"
#include "SenderPrivacy.h"
#include "ServerEndpoint.h"
#include "ServicePublisher.h"
#include "Session.h"
#include "SourceFile.h"
#include "Upload.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vilkkula::cli {

class FileSender final : public Session {
  Q_DECLARE_TR_FUNCTIONS(vilkkula::cli::FileSender)

 public:
  FileSender(SendOptions options, Console& console);
  // Writes what the log held back.
  ~FileSender() override;

  // Opens the file, once for every transfer, and starts listening; a
  // failure finishes the session.
  void Start();
  void Interrupt();

 private:
  // What the sender keeps for one receiver.
  struct Receiver {
    std::unique_ptr<QIODevice> File;        // its own reader of the source while sending
    std::optional<qint32> ResumeOffset;     // set by an accepted resume request
    QElapsedTimer ResumeAccepted;           // since when that resume waits for its start
    bool Offered = false;                   // the offer waits for the receiver's answer
    bool Sending = false;
    // With a Vilkkula receiver, the extension's transfer in place of the above.
    UploadPtr Streamed;

    // A transfer runs, or an accepted resume waits for its start.
    bool Busy() const { return Sending || ResumeOffset.has_value() || (Streamed && Streamed->Sending()); }
  };

  // What a line about a receiver tells: repeated lines of one kind about
  // one address are collapsed, so that no peer fills the log.
  enum class Told {
    Registered,
    Accepted,
    Refused,
    Stopped,
    ResumeRequest,
    ResumeAnswer,
    Delivered,
    Broken,
    Lost,
    Stalled,
    Breach,
    Private,
  };
  // True when the line was told (not collapsed): its event may follow.
  bool Tell(const TSimpleTCPServerClient& client, Told kind, const QString& text);
  // The receiver broke the protocol: told and counted. True when that
  // closed its connection, and client is gone.
  bool Breach(TSimpleTCPServerClient& client, const QString& what);

  void HandleRegistered(TSimpleTCPServerClient& client);
  // The extension's transfer to a Vilkkula receiver.
  void StartStreamed(TSimpleTCPServerClient& client, Receiver& receiver);
  void HandleStreamedRequest(TSimpleTCPServerClient& client, const ExtRequest& request, bool answersOffer);
  void HandleStreamedEnd(TSimpleTCPServerClient* client, Upload::End end, const QByteArray& token);
  // Whether request carries the token of a transfer that broke and is
  // waited for.
  bool AwaitedToken(const ExtRequest& request) const;
  void Offer(const TSimpleTCPServerClient* client);
  void HandleAccepted(TSimpleTCPServerClient& client);
  void HandleReceived(TSimpleTCPServerClient& client);
  void HandleUnknownPacket(TSimpleTCPServerClient& client, QBuffer& data, qint32 id);
  void HandleResumeRequest(TSimpleTCPServerClient& client, const QByteArray& payload);
  void SendFrom(TSimpleTCPServerClient& client, qint32 offset);
  void HandleRefused(TSimpleTCPServerClient& client);
  void HandleStopped(TSimpleTCPServerClient& client);
  void HandleDisconnected(const TSimpleTCPServerClient& client);
  void HandleServerError(const QString& message);
  // Ends the transfer to one receiver, which can no longer get the file;
  // the others go on.
  void BreakTransfer(const TSimpleTCPServerClient& client, const QString& reason);
  // Ends every transfer whose receiver has asked for nothing for the
  // time-out, and every agreed resume not started within it; then waits
  // for the next that could run out.
  void GiveUpOnStalled();
  void GiveUp(TSimpleTCPServerClient& client);
  // Whether the file can still reach this receiver: the connection still
  // sends the reader lent to it.
  static bool StillSending(const TSimpleTCPServerClient& client, const Receiver& receiver);
  // Ends the session once a receiver has the whole file and no other
  // transfer runs or waits to resume, unless asked to keep serving.
  void FinishIfDone();
  Receiver* Find(const TSimpleTCPServerClient& client);
  // The progress line of every receiver whose transfer runs, as far as its
  // acknowledgements tell what it has.
  void ShowProgress();
  void StartProgress(const TSimpleTCPServerClient& client, qint64 offset);
  // The transfer to client is over: its line stays when it got all of it.
  void EndProgress(const TSimpleTCPServerClient& client, bool whole);
  // Who a JSON event is about.
  QJsonObject ReceiverFields(const TSimpleTCPServerClient& client) const;
  void OfferEvent(const TSimpleTCPServerClient& client);
  // digest: the file's SHA-256 as verified by the receiver; empty when not.
  void CompleteEvent(const TSimpleTCPServerClient& client, const QByteArray& digest);
  // Shows the sender in the local network while it serves.
  void StartPublishing();
  // The listed connection at this address, or null once it has gone.
  TSimpleTCPServerClient* FindListed(const TSimpleTCPServerClient* client) const;

  const SendOptions m_options;
  // With a Vilkkula receiver that can: the rest of the connection in TLS,
  // keyed from the code or from the pair the two remember.
  SenderPrivacy m_privacy{m_options.Name, m_console,
                          [this](const TSimpleTCPServerClient& client, const QString& text) {
                            Tell(client, Told::Private, text);
                          }};
  std::unique_ptr<SourceFile> m_source;
  qint64 m_size = 0;
  QByteArray m_name;  // the file's name without its folder, as wire bytes
  std::shared_ptr<ServedFile> m_served;  // the same file as the extension serves it
  // Receivers whose streamed download broke off, by the token their
  // transfer gave them, and until when they are waited for to come back and
  // resume it.
  std::map<QByteArray, QDeadlineTimer> m_comingBack;
  QTimer m_comingBackTimer;
  int m_delivered = 0;  // receivers that got the whole file
  std::map<const TSimpleTCPServerClient*, Receiver> m_receivers;
  QTimer m_stallTimer;
  QTimer m_progressTimer;
  std::set<const TSimpleTCPServerClient*> m_progressShown;
  bool m_digestPrinted = false;  // the file's SHA-256, once a receiver verified it
  ReportGate m_log;
  std::unique_ptr<ServicePublisher> m_publisher;  // once listening
  QString m_publishedNote;  // what was said last about being seen in the local network
  TSimpleTCPServerm m_server;  // declared last: its connections go before the files lent to them
};

}  // namespace vilkkula::cli
