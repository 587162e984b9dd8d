#pragma once

// The Vilkkula window: the upper half sends a file to the receiver that
// registered with this computer's server, the lower half receives a file
// from a sender and asks it to resume a download that broke off.

#include "BoundedDialogs.h"
#include "ClientEndpoint.h"
#include "Dialogs.h"
#include "Download.h"
#include "PrefixHash.h"
#include "Reconnection.h"
#include "SourceFile.h"
#include "Upload.h"
#include "ServerEndpoint.h"
#include "WindowControls.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

namespace vilkkula {

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // The payload size this receiver asks senders to use.
  static constexpr qint32 kReceivePacketSize = 15360;

  explicit TForm1(Dialogs& dialogs, QWidget* parent = nullptr);
  ~TForm1() override;

  // How long a transfer that broke off is waited for between two Vilkkula
  // programs: the receiving half reconnects, the sending half keeps the
  // transfer for its receiver's return. Zero: a break ends the transfer.
  void SetRetryTime(std::chrono::milliseconds time);

  // --- Controls, parents before their children ------------------------------
  QGroupBox GroupBox1;
  QPushButton KytkeServerBtn;
  TLabel Label2;
  QLineEdit Edit1;
  QPushButton KatkaiseServerBtn;
  TLabel Label8;
  TLabel Label5;
  TBevel Bevel1;
  TLabel Label1;
  QPushButton EtsiBtn;
  TLabel Label7;
  QPushButton LahetaBtn;
  TLabel Label9;
  TGauge ServerGauge;

  QGroupBox GroupBox2;
  QPushButton KytkeClientBtn;
  TLabel Label3;
  QLineEdit Edit2;
  QPushButton AvaaBtn;
  TLabel Label4;
  QLineEdit Edit3;
  QPushButton KatkaiseBtn;
  TLabel Label6;
  TBevel Bevel2;
  TGauge ClientGauge;

  // --- Components without a place on the screen ------------------------------
  FileDialog OpenDialog1;
  FileDialog OpenDialog2;
  FileDialog SaveDialog1;
  QTimer ServerGaugeTimer;
  // After the widgets: the endpoints go before the widgets their events update.
  TSimpleTCPServerm Server1;
  TSimpleTCPClientm Client1;

  // --- Handlers: the sending half ---------------------------------------------
  void FormCreate();
  void FormDestroy();
  void KytkeServerBtnClick();
  void KatkaiseServerBtnClick();
  void EtsiBtnClick();
  void LahetaBtnClick();
  void Label8Click();
  void Server1ServerGetUserName();
  void Server1ClientDisconnected(const TSimpleTCPServerClient& Client);
  void Server1ClientAcceptStream(TSimpleTCPServerClient& Client);
  void Server1ClientDenyStream(const TSimpleTCPServerClient& Client);
  void Server1ClientReceivedStream(const TSimpleTCPServerClient& Client);
  void Server1ClientStopReceivingStream(const TSimpleTCPServerClient& Client);
  void ServerGaugeTimerTimer();
  void Server1UnknownPacketID(TSimpleTCPServerClient& Client, const QBuffer& Data, qint32 ID);

  // --- Handlers: the receiving half -------------------------------------------
  void KytkeClientBtnClick();
  void KatkaiseBtnClick();
  void Client1Connected();
  void Client1NewStreamComing(qint32 StreamSize, const QByteArray& DataInfo, bool& Accept, qint32& PacketSize);
  void Client1PacketCome(const QBuffer& Data);
  void Client1StreamReceived();
  void Client1ServerStopSendingStream();
  void Client1ServerReceivedStream();
  void AvaaBtnClick();
  void Client1UnknownPacketID(const QBuffer& Data, qint32 ID);
  // The connection closed, by either side: the half goes offline, unless a
  // download it can resume by itself broke off.
  void Client1Disconnected();
  void Client1ServerAccept();

 protected:
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildControls();
  void BindEvents();
  void PlaceAtScreenCentre();

  // Runs a handler on behalf of Qt's event loop: what it raises is shown in
  // the error box and the program goes on.
  template <class Handler>
  void Guarded(Handler&& handler) noexcept;
  void ShowError(const QString& message) noexcept;

  // Runs a file dialog; the chosen path becomes its file name.
  bool Execute(FileDialog& dialog, bool save);
  // The file's size when the protocol can announce it; otherwise the user is
  // told and nothing is returned.
  std::optional<qint32> SendableSize(const QFile& file);

  // What the sending half has agreed with one receiver. The file goes only
  // to the connection it was offered to, once that connection has accepted
  // the offer or started the resume accepted for it; and only as it was
  // then.
  // With a Vilkkula receiver the transfer is streamed (m_upload), and one
  // that broke off waits for the same receiver to come back and resume it.
  struct SendAgreement {
    enum class Step { None, Offered, ResumeAccepted, Sending, AwaitingReturn };
    Step Stage = Step::None;
    const TSimpleTCPServerClient* To = nullptr;
    qint32 Size = 0;    // the file's size when it was offered or the resume accepted
    qint32 Offset = 0;  // where sending starts
    bool Streamed = false;
    QByteArray UserName;  // who a streamed transfer goes to
  };

  // What "Etsi tiedosto" does once a file is chosen, also for a dropped file.
  void ChooseSendFile(const QString& path);
  // Closes the file to send; whatever was agreed about it is void.
  void CloseSendFile();
  bool IsListed(const TSimpleTCPServerClient* Client) const;
  bool IsAgreed(const TSimpleTCPServerClient& Client, SendAgreement::Step Stage) const;
  void StartSending(TSimpleTCPServerClient& Client);
  // The sending half ready for the next transfer; Why, when given, tells
  // the user how the last one ended.
  void EndSending(const QString& Why);
  // After the server reported an error: a transfer it has stopped is over.
  void FollowServer();
  void HandleResumeRequest(TSimpleTCPServerClient& Client, const QByteArray& Payload);

  // --- The sending half with a Vilkkula receiver ------------------------------

  // The chosen file as the extension serves it; made anew when its size
  // has changed since it was chosen.
  std::shared_ptr<ServedFile> ServedSendFile();
  void OfferStreamed(TSimpleTCPServerClient& Client);
  // The upload for Client, made when the connection has none; nothing when
  // another connection's transfer holds the sending half.
  Upload* UploadFor(TSimpleTCPServerClient& Client);
  void StreamedRequestArrived(TSimpleTCPServerClient& Client, const ExtRequest& Request, bool AnswersOffer);
  // A resume request that is not the return of the receiver the sending
  // half waits for: its user decides, as for the plain request.
  void AskStreamedResume(TSimpleTCPServerClient& Client, const ExtRequest& Request);
  // Serves Request once its prefix is found to be the file's; ChosenNow:
  // the file was chosen for this request, and goes with a refusal.
  void StartStreamedUpload(TSimpleTCPServerClient& Client, const ExtRequest& Request, bool ChosenNow);
  void StreamedUploadStarted(TSimpleTCPServerClient& Client);
  void StreamedUploadEnded(Upload::End End);
  // Whether the receiver of the streamed transfer now sending comes back by
  // itself if its connection breaks.
  bool ReceiverReturns() const;
  // A streamed transfer runs, or waits for its receiver, that resumes after
  // a break.
  bool AwaitsReturns() const;
  void DropUpload();

  // Where the receiving half's download stands. Only a running download
  // writes its file; one that this side stopped because its file failed
  // tells the user so once the error has been shown.
  enum class DownloadState { None, ResumeAsked, Running, FileFailed };

  // Whether path is the file that the sending half has open.
  bool IsFileBeingSent(const QString& path) const;
  void StartDownload();
  // A download that ended before its size: Why, how much the file holds,
  // and that "Avaa" continues it.
  void EndDownload(const QString& Why);
  // Data that no running download asked for: the sender is told to stop.
  [[noreturn]] void RefuseData();
  // After the client reported an error.
  void FollowClient();
  void HandleResumeAccepted(const QByteArray& Payload);

  // --- The receiving half with a Vilkkula sender: files of any size,
  // streamed, checked, resumed by itself after a break -------------------------

  bool SenderIsVilkkula() const { return Client1.Agreed(kCapStreamed); }
  void StreamedOfferArrived(const ExtOffer& Offer);
  void StreamedDownloadStarted(qint64 Offset, qint64 Size);
  void StreamedDownloadEnded(vilkkula::Download::End End);
  // Asks to continue the partial file open in FReceiveFile, once its hash
  // is known.
  void RequestStreamedResume(const QByteArray& Name, Sha256 Prefix);
  vilkkula::Download::Writer ReceiveFileWriter();
  void ShowReceivedSoFar();
  void StartReconnecting();
  void Reconnect(int Attempt);
  // The attempts are over: the download stays broken off.
  void StopReconnecting(const QString& Why);
  void ShowConnectedStatus();

  BoundedDialogs m_dialogs;
  bool m_placed = false;
  std::unique_ptr<QFile> FSendFile;
  std::shared_ptr<ServedFile> m_served;  // FSendFile for Vilkkula receivers
  UploadPtr m_upload;                    // the streamed transfer of the sending half
  QTimer m_returnWait;                   // how long a broken transfer's receiver is waited for
  QDeadlineTimer m_quietBreaks;          // until then, reports of broken connections are not shown
  std::unique_ptr<QFile> FReceiveFile;
  qint32 FResumeOffset = 0;
  qint64 FExpectedSize = 0;

  SendAgreement m_agreement;
  bool m_resumeAsked = false;  // a resume request's question or file dialog is open
  DownloadState m_download = DownloadState::None;
  bool m_offerOpen = false;  // an offer's box or save dialog is open
  // Counts the receiving half's disconnects: an answer the user gave in a
  // dialog belongs to the connection it was asked on.
  quint32 m_connection = 0;

  vilkkula::Download m_streamed{Client1};
  QByteArray m_downloadName;      // what the streamed download asks for
  std::unique_ptr<PrefixHash> m_partialHash;  // "Avaa": the partial file being hashed
  Reconnection m_reconnection;
  bool m_resumesByItself = false;  // the download running now may reconnect after a break
  bool m_dataSinceAttempt = false;
};

}  // namespace vilkkula
