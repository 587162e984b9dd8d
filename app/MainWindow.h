#pragma once

// The Vilkkula window: the upper half sends a file to the receiver that
// registered with this computer's server, the lower half receives a file
// from a sender and asks it to resume a download that broke off. The window
// holds the controls and the endpoints and binds their events; what each
// half does lives in SendingHalf and ReceivingHalf.

#include "BoundedDialogs.h"
#include "ClientEndpoint.h"
#include "Dialogs.h"
#include "ReceivingHalf.h"
#include "SendingHalf.h"
#include "ServerEndpoint.h"
#include "WindowControls.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>

namespace vilkkula {

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  explicit TForm1(Dialogs& dialogs, QWidget* parent = nullptr);
  ~TForm1() override;

  // How long a transfer that broke off is waited for between two Vilkkula
  // programs: the receiving half reconnects, the sending half keeps the
  // transfer for its receiver's return. Zero: a break ends the transfer.
  void SetRetryTime(std::chrono::milliseconds time);
  // How long the receiving half waits for a sender's welcome (tests).
  void SetAnswerTime(std::chrono::milliseconds time);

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
  // Beyond the described controls: the rate and time left of a transfer,
  // or how long a receiver that broke off is still waited for.
  TLabel ServerStatus;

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
  TLabel ClientStatus;  // the rate and time left of a download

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
  void Server1ClientReceivedStream(const TSimpleTCPServerClient& Client);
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

  // --- What the halves use of the window -----------------------------------------

  // Every box and dialog, kept from piling up.
  BoundedDialogs& Boxes() { return m_dialogs; }
  // Runs a file dialog; the chosen path becomes its file name.
  bool Execute(FileDialog& dialog, bool save);
  // Runs a handler on behalf of Qt's event loop: what it raises is shown in
  // the error box and the program goes on.
  template <class Handler>
  void Guarded(Handler&& handler) noexcept {
    try {
      handler();
    } catch (const std::exception& error) {
      ShowError(QString::fromUtf8(error.what()));
    } catch (...) {
      ShowError(QStringLiteral("Unknown error"));
    }
  }
  void ShowError(const QString& message) noexcept;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildControls();
  void BindEvents();
  void PlaceAtScreenCentre();

  BoundedDialogs m_dialogs;
  bool m_placed = false;
  // After the endpoints, whose events they handle.
  SendingHalf m_sending{*this};
  ReceivingHalf m_receiving{*this};
};

}  // namespace vilkkula
