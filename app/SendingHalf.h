#pragma once

// The window's upper half, "Tiedoston lähetys": it listens, offers the chosen
// file to the receiver that registered, sends it with a running gauge and
// answers the receiver's resume requests. With a Vilkkula receiver the file
// is streamed and checked, and a transfer that broke off waits for that
// receiver's return. The window's handlers of this half delegate here; this
// half owns what it agreed with whom, the file and the upload. While it
// listens it shows itself in the local network under the computer's name.
// A Vilkkula receiver that agrees gets a private connection, keyed from the
// code shown in the status line or from a remembered pair.

#include "ExtensionPackets.h"
#include "PrivateSending.h"
#include "ServerEndpoint.h"
#include "ServicePublisher.h"
#include "TransferStatus.h"
#include "TreeSending.h"
#include "Upload.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QTimer>

#include <chrono>
#include <memory>

namespace vilkkula {

class TForm1;

class SendingHalf {
 public:
  explicit SendingHalf(TForm1& form);
  ~SendingHalf();
  SendingHalf(const SendingHalf&) = delete;
  SendingHalf& operator=(const SendingHalf&) = delete;

  // How long a streamed transfer that broke off waits for its receiver.
  void SetReturnTime(std::chrono::milliseconds time) {
    m_returnWait.setInterval(time);
    m_trees.SetReturnTime(time);
  }

  // "Kytke" and "Katkaise".
  void Listen();
  void StopListening();
  // "Etsi tiedosto", or a file dropped on the window: path is chosen.
  void ChooseFile(const QString& path);
  // Several files or folders chosen or dropped at once; one file alone is
  // chosen as ChooseFile does.
  void Choose(const QStringList& paths);
  // "Lähetä tiedosto".
  void OfferFile();
  void ShowProgress();  // the gauge's timer

  // Events of the server.
  // The hellos agreed: a private connection when they agreed on that.
  void ReceiverAgreed(TSimpleTCPServerClient& Client) { m_private.MakePrivate(Client); }
  void ReceiverRegistered();
  void ReceiverLeft(const TSimpleTCPServerClient& Client);
  void ReceiverAccepted(TSimpleTCPServerClient& Client);
  void ReceiverDeclined(const TSimpleTCPServerClient& Client);
  void ReceiverHasFile(const TSimpleTCPServerClient& Client);
  void ReceiverStopped(const TSimpleTCPServerClient& Client);
  void PacketArrived(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID);
  // The server reported an error: whether the user is to see it.
  bool ServerReported(const QString& Message);

  // Whether path is the file this half has open.
  bool IsFileBeingSent(const QString& path) const;
  // The window goes: the file is closed, the upload given up now.
  void Close();

 private:
  // What this half has agreed with one receiver. The file goes only to the
  // connection it was offered to, once that connection has accepted the
  // offer or started the resume accepted for it; and only as it was then.
  // With a Vilkkula receiver the transfer is streamed (m_upload), and one
  // that broke off waits for the same receiver to come back and resume it.
  struct Agreement {
    enum class Step { None, Offered, ResumeAccepted, Sending, AwaitingReturn };
    Step Stage = Step::None;
    const TSimpleTCPServerClient* To = nullptr;
    qint32 Size = 0;    // the file's size when it was offered or the resume accepted
    qint32 Offset = 0;  // where sending starts
    bool Streamed = false;
    QByteArray UserName;  // who a streamed transfer goes to
    QByteArray Token;     // what its receiver resumes it with, unasked
  };

  // Whether the file may go to Client: over a private connection always;
  // in clear text only when the user says so, asked once per connection,
  // for a man in the middle may have posed as a receiver that is not
  // Vilkkula. A No refuses the receiver: it is told to go once the caller
  // has answered what it asked.
  bool MaySendTo(TSimpleTCPServerClient& Client);

  // Before a new choice: whether one may be made now (not while the chosen
  // file is being sent); a wait for a receiver's return ends with it.
  bool EndWaitForChoice();
  // The status line while listening: the address, the port and the code.
  void ShowListening();
  void PrivacySettled(const PrivateOutcome& Outcome, bool CodeChanged);

  // Closes the file to send; whatever was agreed about it is void.
  void CloseSendFile();
  bool IsListed(const TSimpleTCPServerClient* Client) const;
  bool IsAgreed(const TSimpleTCPServerClient& Client, Agreement::Step Stage) const;
  void StartSending(TSimpleTCPServerClient& Client);
  // Ready for the next transfer; Why, when given, tells the user how the
  // last one ended.
  void EndSending(const QString& Why);
  // After the server reported an error: a transfer it has stopped is over.
  void FollowServer();
  void HandleResumeRequest(TSimpleTCPServerClient& Client, const QByteArray& Payload);
  QString ResumeQuestion(const TSimpleTCPServerClient& Client, const QByteArray& Name) const;

  // --- With a Vilkkula receiver ------------------------------------------------

  // The chosen file as the extension serves it; made anew when its size
  // has changed since it was chosen.
  std::shared_ptr<ServedFile> ServedSendFile();
  void OfferStreamed(TSimpleTCPServerClient& Client);
  // The upload for Client, made when the connection has none; nothing when
  // another connection's transfer holds this half.
  Upload* UploadFor(TSimpleTCPServerClient& Client);
  void StreamedRequestArrived(TSimpleTCPServerClient& Client, const ExtRequest& Request, bool AnswersOffer);
  // A resume request that is not the return of the receiver this half waits
  // for: its user decides, as for the plain request.
  void AskStreamedResume(TSimpleTCPServerClient& Client, const ExtRequest& Request);
  // Serves Request once its prefix is found to be the file's; ChosenNow:
  // the file was chosen for this request, and goes with a refusal; Awaited:
  // the request carries the token of the transfer the half waits for.
  void StartStreamedUpload(TSimpleTCPServerClient& Client, const ExtRequest& Request, bool ChosenNow,
                           bool Awaited = false);
  void StreamedUploadStarted(TSimpleTCPServerClient& Client);
  void StreamedUploadEnded(Upload::End End);
  // Whether the receiver of the streamed transfer now sending comes back by
  // itself if its connection breaks.
  bool ReceiverReturns() const;
  // A streamed transfer runs, or waits for its receiver, that resumes after
  // a break.
  bool AwaitsReturns() const;
  void DropUpload();

  TForm1& m_form;
  TSimpleTCPServerm& Server1;
  std::unique_ptr<QFile> FSendFile;
  qint32 FResumeOffset = 0;
  std::shared_ptr<ServedFile> m_served;  // FSendFile for Vilkkula receivers
  UploadPtr m_upload;                    // the streamed transfer
  QTimer m_returnWait;                   // how long a broken transfer's receiver is waited for
  QDeadlineTimer m_quietBreaks;          // until then, reports of broken connections are not shown
  Agreement m_agreement;
  bool m_resumeAsked = false;  // a resume request's question or file dialog is open
  ServicePublisher m_publisher;  // withdraws what it published as the window goes
  PrivateSending m_private;
  QDeadlineTimer m_privacyTold;  // until then, failed private connections are not told again
  // The user's answers on sending in clear text, per connection listed.
  QHash<const TSimpleTCPServerClient*, bool> m_clearAnswers;
  bool m_clearAsked = false;  // that question is open
  TransferStatus m_status;       // the rate of what the receiver has
  TreeSending m_trees;  // several files or folders, when they are chosen
};

}  // namespace vilkkula
