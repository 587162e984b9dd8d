#pragma once

// The window's lower half, "Tiedoston vastaanotto": it connects to a sender,
// saves an offered file where its user chooses with a running gauge, and
// asks the sender to continue a download that broke off ("Avaa"). With a
// Vilkkula sender the file is streamed and checked, and a download that
// breaks off reconnects by itself. The window's handlers of this half
// delegate here; this half owns the download, its file, the resume
// dialogue and the reconnection. Its "Serverin IP" offers the senders found
// in the local network.

#include "ClientEndpoint.h"
#include "Download.h"
#include "PairStore.h"
#include "PrivateChannel.h"
#include "PrefixHash.h"
#include "Reconnection.h"
#include "SenderChoices.h"
#include "TransferStatus.h"
#include "TreeReceiving.h"

#include <QByteArray>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace vilkkula {

class TForm1;

class ReceivingHalf {
 public:
  // The payload size this receiver asks senders to use.
  static constexpr qint32 kReceivePacketSize = 15360;

  explicit ReceivingHalf(TForm1& form);
  ~ReceivingHalf();
  ReceivingHalf(const ReceivingHalf&) = delete;
  ReceivingHalf& operator=(const ReceivingHalf&) = delete;

  // How long a download that broke off tries to reconnect.
  void SetRetryTime(std::chrono::milliseconds time) { m_reconnection.SetLimit(time); }
  // How long a connection may go without the sender's welcome before the
  // user is told that no sender answers there.
  void SetAnswerTime(std::chrono::milliseconds time) { m_answerTimer.setInterval(time); }
  // Whether a path is the file the sending half has open: never saved over.
  std::function<bool(const QString& path)> IsFileBeingSent;

  // "Kytke", "Katkaise" and "Avaa".
  void Connect();
  void Disconnect();
  void ResumePartialFile();

  // Events of the client.
  // The hellos agreed: a private connection when they agreed on that.
  void SenderAgreed(TSimpleTCPServerClient& Connection);
  void Connected();
  void Accepted();
  // The sender refused the registration: another receiver holds the name.
  void NameInUse();
  void Disconnected();
  void OfferArrived(qint32 StreamSize, const QByteArray& DataInfo, bool& Accept, qint32& PacketSize);
  void DataArrived(const QByteArray& Payload);
  void FileReceived();
  void SenderStopped();
  void SenderHasAll();
  void PacketArrived(const QByteArray& Payload, qint32 ID);
  // The client reported an error: whether the user is to see it.
  bool ClientReported();
  // A socket's English text of a connection that could not be made, with a
  // Finnish line below it on what to check; any other text as it is.
  QString WithHint(const QString& message) const;
  // After the error was shown.
  void FollowClient();

  // The user closes the window: a running download's sender is told to stop.
  void WindowClosing();
  // The window goes: the file is closed.
  void Close();

 private:
  // Where the download stands. Only a running download writes its file;
  // one that this side stopped because its file failed tells the user so
  // once the error has been shown.
  enum class DownloadState { None, ResumeAsked, Running, FileFailed };

  // The file an offer is saved to, emptied, and locked for this download;
  // nothing when the user is told why not (or an error is raised).
  std::unique_ptr<QFile> CreateReceiveFile(const QString& path);
  void StartDownload();
  // A download that ended before its size: Why, how much the file holds,
  // and that "Avaa" continues it.
  void EndDownload(const QString& Why);
  // Data that no running download asked for: the sender is told to stop.
  [[noreturn]] void RefuseData();
  void HandleResumeAccepted(const QByteArray& Payload);
  // The path the user saves an offered file to; nothing when cancelled or
  // when the connection went meanwhile.
  std::optional<QString> AskWhereToSave(const QString& SizeText, const QByteArray& Name, bool& ConnectionGone);

  // --- With a Vilkkula sender: files of any size, streamed, checked,
  // resumed by itself after a break ---------------------------------------------

  bool SenderIsVilkkula() const { return Client1.Agreed(kCapStreamed); }
  void StreamedOfferArrived(const ExtOffer& Offer);
  void StreamedDownloadStarted(qint64 Offset, qint64 Size);
  void StreamedDownloadEnded(vilkkula::Download::End End);
  void StreamedResumeRefused();
  // Asks to continue the partial file open in FReceiveFile, once its hash
  // is known.
  void RequestStreamedResume(const QByteArray& Name, Sha256 Prefix);
  void HashPartialFile(const QString& path);
  vilkkula::Download::Writer ReceiveFileWriter();
  void ShowReceivedSoFar();
  // The status line's rate and time left, each second while the file comes.
  void ShowStatus();
  void StartReconnecting();
  void Reconnect(int Attempt);
  // The attempts are over: the download stays broken off.
  void StopReconnecting(const QString& Why);
  void ShowConnectedStatus();
  // "Kytke" with the code the user gave for this connection; none: the
  // environment's, or a remembered pair.
  void ConnectWith(const QByteArray& Code);
  void PrivacySettled(const PrivateOutcome& Outcome);
  // The sender asks for a code that this side has not got: the user is
  // asked for it in a box, and the half connects again with it. Asked from
  // the event loop once no other box is open (in whose event loop a peer's
  // packet may have raised it), one box at a time.
  void QueueCodeQuestion(const QString& Sender, std::chrono::milliseconds After);
  void AskForCode(const QString& Sender);
  // The sender does not make the connection private: told in the status
  // line, or refused when a pair is remembered at its address.
  bool AcceptNotPrivate();
  // Between downloads, a sender that agreed may offer several files.
  void AllowOffers();
  // Connected, but nothing answered as a sender does: the user is told and
  // the half goes offline.
  void NoSenderAnswered();

  TForm1& m_form;
  TSimpleTCPClientm& Client1;
  std::unique_ptr<QFile> FReceiveFile;
  qint64 FExpectedSize = 0;
  DownloadState m_download = DownloadState::None;
  bool m_offerOpen = false;  // an offer's box or save dialog is open
  // Counts the disconnects: an answer the user gave in a dialog belongs to
  // the connection it was asked on.
  quint32 m_connection = 0;

  vilkkula::Download m_streamed;
  QByteArray m_downloadName;                  // what the streamed download asks for
  std::unique_ptr<PrefixHash> m_partialHash;  // "Avaa": the partial file being hashed
  Reconnection m_reconnection;
  bool m_resumesByItself = false;  // the download running now may reconnect after a break
  bool m_lastAttemptQuiet = false;  // the attempts gave up: the last one's error is not shown
  SenderChoices m_choices;
  QTimer m_answerTimer;  // from the connection to the sender's welcome
  QByteArray m_senderHost;  // as typed, remembered with a new pair
  std::shared_ptr<PairStore> m_pairs = std::make_shared<PairStore>();
  // The private connection failed and the user was told why: the socket's
  // report of its end is no news.
  bool m_privacyFailed = false;
  // The code the user gave for the connection being made: kept only until
  // the exchange has used it, never written anywhere.
  QByteArray m_code;
  bool m_codeQueued = false;  // the code's box waits to be opened
  bool m_codeAsked = false;   // the code's box is open
  // What the status line says of the connection's privacy, once known.
  enum class Privacy { Unknown, Private, NotPrivate } m_privacy = Privacy::Unknown;
  TransferStatus m_status;
  QTimer m_statusTimer;
  TreeReceiving m_trees{m_form, m_connection, m_offerOpen};  // several files and folders
};

}  // namespace vilkkula
