#include "ReceivingHalf.h"

#include "AppError.h"
#include "ComponentError.h"
#include "DownloadLock.h"
#include "FileUnit.h"
#include "HalfSupport.h"
#include "IntegerText.h"
#include "WinSockErrors.h"
#include "MainWindow.h"
#include "PeerText.h"
#include "PrivatePackets.h"
#include "ResumePackets.h"
#include "ResumeTokenFile.h"
#include "SenderCode.h"
#include "Windows1252.h"
#include "ZeroRun.h"

#include <QFileInfo>
#include <QTimer>

#include <optional>
#include <utility>

namespace vilkkula {

namespace {

// Why a download ended before its size.
const QString kSenderStopped = QStringLiteral("Lähettäjä lopetti lähettämisen kesken.");
const QString kConnectionLost = QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen.");
const QString kStoppedHere = QStringLiteral("Lataus keskeytettiin.");
const QString kUnagreedData =
    QStringLiteral("Lähettäjä lähetti tiedostodataa, jota ei ollut sovittu; tiedostoon ei kirjoitettu mitään.");
const QString kNoFileOpen = QStringLiteral("Ladattavaa tiedostoa ei ole avattu.");
const QString kSenderCannotRead = QStringLiteral("Lähettäjä ei voinut lukea tiedostoaan; lähetys keskeytyi.");
const QString kSenderBrokeRules = QStringLiteral("Lähettäjä rikkoi siirron sääntöjä (%1); lataus keskeytettiin.");
const QString kDamaged = QStringLiteral("Ladatun tiedoston %1 tarkistussumma ei täsmää lähettäjän tiedostoon: tiedosto "
                                        "vioittui siirron aikana. Lataa tiedosto uudelleen.");
// Why a private connection to a Vilkkula sender did not come up.
const QString kWrongCode = QStringLiteral("Väärä koodi: lähettäjä ei hyväksynyt sitä. Mitään ei vastaanotettu. "
                                          "Voit yrittää uudelleen painamalla \"Kytke\".");
const QString kAskCode = QStringLiteral("Lähettäjä %1 pyytää koodia, jotta yhteys voidaan salata. Anna lähettäjän "
                                        "näyttämä kuusinumeroinen koodi:");
const QString kNotACode = QStringLiteral("Koodi on kuusi numeroa, jotka lähettäjä näyttää tilarivillään. Anna koodi "
                                         "uudelleen.");
const QString kNoCodeGiven = QStringLiteral("Offline - koodia ei annettu, joten mitään ei vastaanotettu.");
const QString kPrivate = QStringLiteral(" (salattu)");
const QString kNotPrivate = QStringLiteral(" (ei salattu)");
const QString kPairedNotPrivate = QStringLiteral(
    "Osoitteessa %1 oleva lähettäjä ei salaa yhteyttä, vaikka siellä on muistettu pari %2. Joku voi esiintyä "
    "lähettäjänä. Yhteys hylättiin, eikä mitään vastaanotettu.");
const QString kNoCode = QStringLiteral("Lähettäjä pyytää koodia. Anna lähettäjän näyttämä koodi ympäristömuuttujassa "
                                       "VILKKULA_CODE. Mitään ei vastaanotettu.");
const QString kPairRefused = QStringLiteral("Lähettäjän avain ei vastaa muistettua paria. Yhteys hylättiin, eikä "
                                            "mitään vastaanotettu.");
const QString kPrivateFailed = QStringLiteral("Salattu yhteys lähettäjään epäonnistui. Mitään ei vastaanotettu.");
const QString kReconnecting = QStringLiteral("Yhteys katkesi; yhdistetään uudelleen (yritys %1)...");
const QString kNotResumable = QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen, eikä lähettäjä palannut.");
// The answers to "Avaa".
const QString kResumeFileError =
    QStringLiteral("Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista tiedostoa.");
const QString kConnectHint = QStringLiteral(
    "Tarkista lähettäjän osoite (\"Serverin IP\") ja portti sekä se, että lähettäjä on painanut \"Kytke\".");
const QString kNoSenderAnswered = QStringLiteral(
    "Yhteys muodostui, mutta lähettäjä ei vastannut %1 sekunnissa: portissa ei ole Vilkkula-lähettäjää. "
    "Tarkista portti.");
const QString kNameInUse = QStringLiteral(
    "Lähettäjä ei ottanut yhteyttä vastaan: sillä on jo vastaanottaja samalla käyttäjänimellä (User1). "
    "Yksi lähettäjä palvelee yhtä vastaanottajaa kerrallaan.");
const QString kArrivedChecked =
    QStringLiteral("Tiedosto vastaanotettu ja tarkistettu.\n\nTiedosto: %1\nSHA-256: %2");
const QString kArrived = QStringLiteral("Tiedosto vastaanotettu.\n\nTiedosto: %1");
const QString kResumeAccepted = QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista.");
const QString kResumeRefused = QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista.");

AppError CannotOpen(const QString& path) { return AppError(QStringLiteral("Cannot open file ") + path); }
AppError CannotCreate(const QString& path) { return AppError(QStringLiteral("Cannot create file ") + path); }

// The offered name's extension without the dot, for the save dialog.
QString Extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot < 0 ? QString() : name.mid(dot + 1);
}

std::optional<qint32> AcceptedSize(const QByteArray& payload) {
  try {
    return DecodeResumeAccepted(payload);
  } catch (const ComponentError&) {
    return std::nullopt;
  }
}

QString OntoFileBeingSent(const QString& path) {
  return QStringLiteral("Lähetettävän tiedoston päälle ei voi tallentaa: ") + path;
}

QString WrittenByAnotherDownload(const QString& path) {
  return QStringLiteral("Tiedostoa %1 kirjoittaa jo toinen lataus; siihen ei tallenneta.").arg(path);
}

}  // namespace

ReceivingHalf::ReceivingHalf(TForm1& form)
    : m_form(form), Client1(form.Client1), m_streamed(form.Client1), m_choices(form.Edit3) {
  // Raised from within the client's handling of a packet, whose guard
  // reports what they raise.
  m_streamed.OnOffer = [this](const ExtOffer& offer) { StreamedOfferArrived(offer); };
  m_streamed.OnStarted = [this](qint64 offset, qint64 size) { StreamedDownloadStarted(offset, size); };
  m_streamed.OnData = [this](qint64) {
    m_reconnection.Advanced(m_streamed.Have(), m_streamed.Size());
    ShowReceivedSoFar();
  };
  m_streamed.OnEnded = [this](vilkkula::Download::End end) { StreamedDownloadEnded(end); };
  // Kept beside the file, so that "Avaa" resumes it unasked even in a
  // window opened anew.
  m_streamed.OnResumeToken = [this](const QByteArray& token) {
    if (FReceiveFile) KeepResumeToken(FReceiveFile->fileName(), {m_streamed.Name(), token});
  };
  m_reconnection.OnAttempt = [this](int attempt) { m_form.Guarded([&] { Reconnect(attempt); }); };
  m_reconnection.OnGaveUp = [this] {
    m_form.Guarded([&] {
      // The last attempt's failure may still be reported once its
      // disconnect has been handled: the attempts are over, that is told.
      m_lastAttemptQuiet = true;
      StopReconnecting(kNotResumable);
    });
  };
  // A sender that keeps the connection but brings no progress is left; the
  // break that follows ends the attempts.
  m_reconnection.OnStalled = [this] {
    m_form.Guarded([&] {
      if ((m_streamed.Running() || m_trees.Running()) && m_resumesByItself && Client1.ConnectRequested()) {
        Client1.SetConnected(false);
      }
    });
  };
  // The address is in "Serverin IP" already.
  // As long as vilkkula-cli waits for a silent sender by default.
  m_answerTimer.setInterval(std::chrono::seconds(60));
  m_answerTimer.setSingleShot(true);
  m_answerTimer.callOnTimeout([this] { m_form.Guarded([&] { NoSenderAnswered(); }); });
  m_choices.OnChosen = [this](const FoundSender& sender) { m_form.Edit2.setText(QString::number(sender.Port)); };
  m_statusTimer.setInterval(std::chrono::seconds(1));
  m_statusTimer.callOnTimeout([this] { m_form.Guarded([&] { ShowStatus(); }); });
  m_trees.Free = [this] { return m_download == DownloadState::None; };
  m_trees.OnRequested = [this] {
    m_resumesByItself = Client1.Agreed(kCapAutoResume);
    m_form.AvaaBtn.setEnabled(false);
  };
  m_trees.OnStarted = [this] {
    m_status.Start(m_trees.Position());
    m_statusTimer.start();
    if (!m_reconnection.Active()) return;
    m_reconnection.Recovered();
    ShowConnectedStatus();
  };
  m_trees.OnData = [this](qint64 have, qint64 total) { m_reconnection.Advanced(have, total); };
}

ReceivingHalf::~ReceivingHalf() = default;

void ReceivingHalf::Close() { FReceiveFile.reset(); }

void ReceivingHalf::WindowClosing() {
  m_streamed.StopAndLeave();
  m_trees.StopAndLeave();
}

// --- Connecting ------------------------------------------------------------------

void ReceivingHalf::Connect() { ConnectWith({}); }

void ReceivingHalf::ConnectWith(const QByteArray& Code) {
  m_code = Code;
  m_lastAttemptQuiet = false;  // a connection of the user's own is reported in full
  const std::optional<quint16> port = TypedPort(m_form.Edit2.text(), m_form.Boxes(), m_form);
  if (!port) return;
  Client1.SetPort(*port);
  m_senderHost = ToWindows1252(m_form.Edit3.text());
  Client1.SetHost(m_senderHost);
  m_privacyFailed = false;
  Client1.SetConnected(true);
}

void ReceivingHalf::SenderAgreed(TSimpleTCPServerClient& Connection) {
  if (!Connection.Agreed(kCapPrivate)) return;
  PrivateParty party;
  party.Name = MakePrivateName({});
  party.Pairs = m_pairs;
  // Asked for only when the sender is not a remembered pair; used once.
  party.Code = [this] {
    const QByteArray given = std::exchange(m_code, QByteArray());
    return given.isEmpty() ? SenderCode::FromEnvironment() : given;
  };
  party.OnOutcome = [this](const PrivateOutcome& outcome) { PrivacySettled(outcome); };
  Connection.SetByteFilter(std::make_unique<PrivateChannel>(std::move(party), m_senderHost));
}

void ReceivingHalf::PrivacySettled(const PrivateOutcome& Outcome) {
  using Kind = PrivateOutcome::Kind;
  m_code.clear();
  if (Outcome.What == Kind::Private) {
    m_privacy = Privacy::Private;
    if (!m_reconnection.Active()) ShowConnectedStatus();
    return;
  }
  // The user connected: one box for the connection, and not the socket's
  // report of its end on top of it.
  if (std::exchange(m_privacyFailed, true)) return;
  if (Outcome.What == Kind::NoCode && !m_reconnection.Active()) {
    QueueCodeQuestion(ShowablePeerText(QString::fromUtf8(Outcome.PeerName)), std::chrono::milliseconds(0));
    return;
  }
  const QString text = Outcome.What == Kind::WrongCode ? kWrongCode
                       : Outcome.What == Kind::NoCode  ? kNoCode
                       : Outcome.What == Kind::ChangedKey ||
                               (Outcome.What == Kind::PeerRefused &&
                                (Outcome.PeerReason == qint32(PrivateRefusal::ChangedKey) ||
                                 Outcome.PeerReason == qint32(PrivateRefusal::NotPaired)))
                           ? kPairRefused
                           : kPrivateFailed;
  // Runs inside the connection's handling, which a box would hold up.
  QTimer::singleShot(0, &m_form, [this, text] { m_form.Guarded([&] { m_form.Boxes().Error(m_form, text); }); });
}

void ReceivingHalf::QueueCodeQuestion(const QString& Sender, std::chrono::milliseconds After) {
  if (m_codeQueued || m_codeAsked) return;
  m_codeQueued = true;
  QTimer::singleShot(After, &m_form, [this, Sender] {
    m_form.Guarded([&] {
      m_codeQueued = false;
      if (m_form.Boxes().AnyOpen()) {
        QueueCodeQuestion(Sender, std::chrono::milliseconds(100));
        return;
      }
      AskForCode(Sender);
    });
  });
}

void ReceivingHalf::AskForCode(const QString& Sender) {
  if (m_codeAsked) return;
  const FlagWhile asking(m_codeAsked);
  QByteArray code;
  QString question = kAskCode.arg(Sender);
  while (code.isEmpty()) {
    const std::optional<QString> answer = m_form.Boxes().AskText(m_form, question);
    if (!answer) {
      // The refused connection is over, or goes now.
      if (Client1.Connected() || Client1.ConnectRequested()) Disconnect();
      m_form.Label6.SetCaption(kNoCodeGiven);
      return;
    }
    // Read out as "123 456", typed as it was heard.
    QString digits = *answer;
    digits.remove(u' ');
    if (SenderCode::IsCode(digits.toLatin1())) code = digits.toLatin1();
    question = kNotACode + u'\n' + kAskCode.arg(Sender);
  }
  // Connects anew to where the user connected: the sender asked for the
  // code once, and ends that connection.
  if (Client1.Connected() || Client1.ConnectRequested()) Disconnect();
  ConnectWith(code);
}

void ReceivingHalf::Connected() {
  m_privacy = Privacy::Unknown;
  m_form.KytkeClientBtn.setEnabled(false);
  m_form.KatkaiseBtn.setEnabled(true);
  // While reconnecting, the status line keeps saying so until data flows.
  if (m_reconnection.Active()) return;
  m_answerTimer.start();
  ShowConnectedStatus();
  m_form.AvaaBtn.setEnabled(true);
}

void ReceivingHalf::NameInUse() {
  // The described window goes "Offline" without a word, which leaves the
  // user guessing; the refusal comes before the extension is agreed, so
  // every sender's is explained.
  m_form.Boxes().Message(m_form, kNameInUse);
}

void ReceivingHalf::NoSenderAnswered() {
  if (!Client1.Connected()) return;
  Disconnect();
  m_form.Boxes().Message(m_form, kNoSenderAnswered.arg(m_answerTimer.interval() / 1000.0));
}

void ReceivingHalf::Disconnect() {
  // The sender of a download that runs is told at once, rather than left
  // waiting for this side's return.
  m_streamed.StopAndLeave();
  m_trees.StopAndLeave();
  // Whatever closes the connection now, nothing reconnects by itself: a
  // download broken off here stays so.
  m_resumesByItself = false;
  const bool reconnecting = m_reconnection.Active();
  if (reconnecting) {
    m_reconnection.Cancel();
    m_download = DownloadState::Running;
  }
  m_form.KatkaiseBtn.setEnabled(false);
  m_form.KytkeClientBtn.setEnabled(true);
  ++m_connection;
  // An attempt still connecting is given up too.
  if (Client1.Connected() || (reconnecting && Client1.ConnectRequested())) Client1.SetConnected(false);
  m_form.ClientGauge.hide();
  m_form.Label6.SetCaption(kOffline);
  // A download broken off here is what "Avaa" exists for.
  m_form.AvaaBtn.show();
  m_trees.EndBroken(kConnectionLost);
  if (m_download == DownloadState::Running) {
    EndDownload(kConnectionLost);
  } else {
    m_download = DownloadState::None;  // nothing more comes over this connection
  }
}

void ReceivingHalf::Disconnected() {
  const bool wasStreaming = m_streamed.Running() || m_trees.Running();
  if (m_streamed.Running()) m_streamed.ConnectionLost();
  m_trees.ConnectionLost();
  if (m_reconnection.Active()) {
    // An attempt that failed, or a connection that broke again.
    m_reconnection.Broken();
    return;
  }
  if (wasStreaming && m_resumesByItself && m_reconnection.Enabled()) {
    StartReconnecting();
    return;
  }
  Disconnect();
}

bool ReceivingHalf::ClientReported() {
  // An attempt to reconnect that fails is the next attempt's business.
  if (std::exchange(m_lastAttemptQuiet, false)) return false;
  return !m_reconnection.Active() && !m_privacyFailed;
}

QString ReceivingHalf::WithHint(const QString& message) const {
  for (const int code : {wsa::ConnectionRefused, wsa::TimedOut, wsa::HostUnreachable, wsa::NetworkUnreachable,
                         wsa::BadAddress}) {
    if (message == SocketErrorText(code)) return message + u'\n' + kConnectHint;
  }
  return message;
}

void ReceivingHalf::FollowClient() {
  if (m_download == DownloadState::FileFailed) EndDownload(kStoppedHere);
}

void ReceivingHalf::AllowOffers() {
  // The list of several files comes in one packet, larger than the data
  // packets a download bounds the frames to while it runs.
  if (Client1.Agreed(kCapTree) && !m_streamed.Running() && !m_trees.Unfinished()) {
    Client1.AllowFramesUpTo(kTreeMaxManifestBytes + kFrameHeaderSize);
  }
}

void ReceivingHalf::ShowConnectedStatus() {
  m_form.Label6.SetCaption(QStringLiteral("Tiedoston vastaanotto - Serverin IP: ") + FromWindows1252(Client1.Host()) +
                           QStringLiteral(" ,portti: ") + QString::number(Client1.Port()) +
                           (m_privacy == Privacy::Private      ? kPrivate
                            : m_privacy == Privacy::NotPrivate ? kNotPrivate
                                                               : QString()));
}

// --- An offer and its download ---------------------------------------------------------

std::optional<QString> ReceivingHalf::AskWhereToSave(const QString& SizeText, const QByteArray& Name,
                                                     bool& ConnectionGone) {
  const quint32 connection = m_connection;
  m_form.Boxes().Message(m_form, QStringLiteral("Uusi tiedosto ladattavana:  Koko:") + SizeText +
                                     QStringLiteral("\r Nimi:") + PeerText(Name) +
                                     QStringLiteral(". Minne tallennetaan?"));
  // An offer whose connection went while its box or dialog was open has
  // nobody left to send the file.
  ConnectionGone = connection != m_connection;
  if (ConnectionGone) return std::nullopt;
  m_form.SaveDialog1.FileName = SafeFileName(FromWindows1252(Name));
  m_form.SaveDialog1.DefaultExt = Extension(m_form.SaveDialog1.FileName);
  const bool chosen = m_form.Execute(m_form.SaveDialog1, true);
  ConnectionGone = connection != m_connection;
  if (!chosen || ConnectionGone) return std::nullopt;
  return m_form.SaveDialog1.FileName;
}

std::unique_ptr<QFile> ReceivingHalf::CreateReceiveFile(const QString& path) {
  // Emptied only once no other download writes it.
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) throw CannotCreate(path);
  if (!LockForDownload(file->handle())) return nullptr;
  if (file->size() > 0 && !file->resize(0)) throw CannotCreate(path);
  return file;
}

void ReceivingHalf::OfferArrived(qint32 StreamSize, const QByteArray& DataInfo, bool& Accept, qint32& PacketSize) {
  // One offer at a time is put to the user; one that comes meanwhile is
  // refused.
  if (m_offerOpen || m_trees.Busy()) return;
  const FlagWhile asking(m_offerOpen);
  bool connectionGone = false;
  const std::optional<QString> path = AskWhereToSave(SizeToText(StreamSize), DataInfo, connectionGone);
  if (!path) return;
  if (IsFileBeingSent(*path)) {
    m_form.Boxes().Message(m_form, OntoFileBeingSent(*path));
    return;
  }

  FReceiveFile.reset();
  m_download = DownloadState::None;
  FExpectedSize = StreamSize;
  m_form.AvaaBtn.hide();
  std::unique_ptr<QFile> file = CreateReceiveFile(*path);
  if (!file) {
    m_form.AvaaBtn.show();
    m_form.Boxes().Message(m_form, WrittenByAnotherDownload(*path));
    return;
  }
  FReceiveFile = std::move(file);
  Accept = true;
  PacketSize = kReceivePacketSize;
  m_form.ClientGauge.show();
  StartDownload();
}

void ReceivingHalf::StartDownload() {
  m_download = DownloadState::Running;
  // Another file chosen now would take the rest of this one.
  m_form.AvaaBtn.setEnabled(false);
}

void ReceivingHalf::EndDownload(const QString& Why) {
  m_download = DownloadState::None;
  m_form.ClientGauge.hide();
  m_form.AvaaBtn.show();
  m_form.AvaaBtn.setEnabled(true);
  QString text = Why;
  if (FReceiveFile) {
    text += QStringLiteral(" Tiedostossa %1 on %2 / %3.")
                .arg(QFileInfo(FReceiveFile->fileName()).fileName(), FileSizeText(FReceiveFile->size()),
                     FileSizeText(FExpectedSize));
  }
  m_form.Boxes().Message(m_form, text + QStringLiteral(" Voit jatkaa latausta painamalla \"Avaa\"."));
}

void ReceivingHalf::RefuseData() {
  // Not an answer the sender hopes for: neither more data nor completion.
  Client1.StopReceiving();
  if (m_download == DownloadState::Running) {
    m_download = DownloadState::FileFailed;  // the download has no file left to write
    throw AppError(kNoFileOpen);
  }
  throw AppError(kUnagreedData);
}

void ReceivingHalf::DataArrived(const QByteArray& Payload) {
  if (m_download != DownloadState::Running || !FReceiveFile) RefuseData();
  if (FReceiveFile->write(Payload.constData(), Payload.size()) != Payload.size()) {
    m_download = DownloadState::FileFailed;
    Client1.StopReceiving();
    throw AppError(QStringLiteral("Stream write error"));
  }
  // Every write goes to the end, so the position is the file's size, known
  // without asking the system once per packet.
  const qint64 size = FReceiveFile->pos();
  if (size < FExpectedSize) m_form.ClientGauge.SetProgress(Percent(size, FExpectedSize));
}

void ReceivingHalf::FileReceived() {
  m_download = DownloadState::None;
  m_form.AvaaBtn.show();
  m_form.AvaaBtn.setEnabled(true);
  m_form.ClientGauge.hide();
  FReceiveFile.reset();
}

void ReceivingHalf::SenderStopped() {
  m_form.AvaaBtn.show();
  if (m_download == DownloadState::Running) EndDownload(kSenderStopped);
}

void ReceivingHalf::SenderHasAll() {
  // This side sends no stream: such a report closes no file that a
  // download or a resume still needs.
  if (m_download != DownloadState::None) return;
  m_form.ClientGauge.hide();
  FReceiveFile.reset();
}

// --- The resume dialogue ------------------------------------------------------------

void ReceivingHalf::ResumePartialFile() {
  m_form.Boxes().Message(m_form,
                         QStringLiteral("Jos tiedoston siirto ei onnistunut, voit avata jo saamasi tiedostodatan ja "
                                        "pyytää serveriltä tiedoston lataamisen jatkamista.Huomaa, että serverin "
                                        "pitää tunnistaa tiedostosi nimi ennen lataamista ja että tiedosto EI saa "
                                        "olla kokonaan latautunut."));
  if (!m_form.Execute(m_form.OpenDialog2, false)) return;
  const QString path = m_form.OpenDialog2.FileName;
  FReceiveFile.reset();
  m_download = DownloadState::None;
  if (IsFileBeingSent(path)) {
    m_form.Boxes().Message(m_form, OntoFileBeingSent(path));
    return;
  }
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Unbuffered)) throw CannotOpen(path);
  if (!LockForDownload(file->handle())) {
    m_form.Boxes().Message(m_form, WrittenByAnotherDownload(path));
    return;
  }
  if (SenderIsVilkkula()) {
    file->seek(file->size());
    FReceiveFile = std::move(file);
    m_download = DownloadState::ResumeAsked;
    HashPartialFile(path);
    return;
  }
  const std::optional<qint32> partialLength = SendableSize(*file, m_form.Boxes(), m_form);
  if (!partialLength) return;
  file->seek(*partialLength);
  FReceiveFile = std::move(file);
  m_download = DownloadState::ResumeAsked;

  const QByteArray payload = EncodeResumeRequest({*partialLength, WireFileName(path)});
  Client1.SendDataToServer(pidResumeRequest, qint32(payload.size()), PayloadStream(payload));
}

void ReceivingHalf::PacketArrived(const QByteArray& Payload, qint32 ID) {
  if (IsExtensionPacket(ID) && SenderIsVilkkula()) {
    if (m_trees.Owns(ID)) {
      m_trees.HandlePacket(ID, Payload);
    } else {
      m_streamed.HandlePacket(ID, Payload);
    }
    AllowOffers();
    return;
  }
  // Only the first answer to this half's own request means anything.
  if (m_download != DownloadState::ResumeAsked) return;
  switch (ID) {
    case pidResumeFileError:
      m_download = DownloadState::None;
      m_form.Boxes().Message(m_form, kResumeFileError);
      break;
    case pidResumeAccepted:
      m_download = DownloadState::None;
      HandleResumeAccepted(Payload);
      break;
    case pidResumeRefused:
      m_download = DownloadState::None;
      m_form.Boxes().Message(m_form, kResumeRefused);
      break;
    default:
      break;
  }
}

void ReceivingHalf::HandleResumeAccepted(const QByteArray& Payload) {
  const std::optional<qint32> totalSize = AcceptedSize(Payload);
  // Only an answer that fits the partial file open here continues it;
  // anything else would append the wrong bytes to it.
  if (!totalSize || !FReceiveFile || *totalSize <= FReceiveFile->size()) {
    m_form.Boxes().Message(m_form, QStringLiteral("Serverin vastaus oli virheellinen; lataamista ei jatketa."));
    return;
  }
  FExpectedSize = *totalSize;
  m_form.ClientGauge.show();
  const quint32 connection = m_connection;
  const QFile* const partial = FReceiveFile.get();
  m_form.Boxes().Message(m_form, kResumeAccepted);
  // While the box was open the connection may have gone, or another
  // download taken the half: then this one does not start.
  if (connection != m_connection || FReceiveFile.get() != partial || m_download != DownloadState::None) return;
  // pidResumeStart first: once the client is receiving, it would be held
  // back until the very transfer it starts had ended.
  Client1.SendDataToServer(pidResumeStart, 0, nullptr);
  Client1.PrepareToReceive(qint32(FExpectedSize - FReceiveFile->size()));
  StartDownload();
}

// --- With a Vilkkula sender ------------------------------------------------------------

void ReceivingHalf::StreamedOfferArrived(const ExtOffer& Offer) {
  // One offer at a time is put to the user; one that comes meanwhile, or
  // while a download runs, is declined.
  if (m_offerOpen || m_download != DownloadState::None || m_trees.Busy()) {
    m_streamed.Decline();
    return;
  }
  const FlagWhile asking(m_offerOpen);
  bool connectionGone = false;
  const std::optional<QString> path = AskWhereToSave(FileSizeText(Offer.Size), Offer.Name, connectionGone);
  if (connectionGone) return;
  if (!path || m_download != DownloadState::None || m_trees.Busy()) {
    m_streamed.Decline();
    return;
  }
  if (IsFileBeingSent(*path)) {
    m_streamed.Decline();
    m_form.Boxes().Message(m_form, OntoFileBeingSent(*path));
    return;
  }

  FReceiveFile.reset();
  FExpectedSize = Offer.Size;
  m_form.AvaaBtn.hide();
  std::unique_ptr<QFile> file;
  try {
    file = CreateReceiveFile(*path);
  } catch (...) {
    m_streamed.Decline();  // the sender is told, rather than left waiting
    m_form.AvaaBtn.show();
    throw;
  }
  if (!file) {
    m_streamed.Decline();
    m_form.AvaaBtn.show();
    m_form.Boxes().Message(m_form, WrittenByAnotherDownload(*path));
    return;
  }
  FReceiveFile = std::move(file);
  m_downloadName = Offer.Name;
  m_resumesByItself = Client1.Agreed(kCapAutoResume);
  m_streamed.Request(Offer.Name, Sha256(), ReceiveFileWriter());
  m_form.ClientGauge.SetProgress(0);
  m_form.ClientGauge.show();
  StartDownload();
}

void ReceivingHalf::HashPartialFile(const QString& path) {
  // The request carries the hash of what the file holds: read off the event
  // loop, for a large file takes a while.
  m_downloadName = WireFileName(path);
  auto reader = std::make_unique<QFile>(path);
  if (!reader->open(QIODevice::ReadOnly)) throw CannotOpen(path);
  const quint32 connection = m_connection;
  const qint64 have = FReceiveFile->size();
  m_partialHash = PrefixHash::Start(std::move(reader), {}, have, HashCheckpoints::kFirstInterval,
                                    [this, connection, path](PrefixHash::Result result) {
                                      m_partialHash.reset();
                                      m_form.Guarded([&] {
                                        if (connection != m_connection || m_download != DownloadState::ResumeAsked) {
                                          return;
                                        }
                                        if (!result.State) throw CannotOpen(path);
                                        if (const auto kept = KeptResumeTokenOf(path)) {
                                          m_streamed.SetResumeToken(kept->Name, kept->Token);
                                        }
                                        RequestStreamedResume(m_downloadName, std::move(*result.State));
                                      });
                                    });
}

void ReceivingHalf::RequestStreamedResume(const QByteArray& Name, Sha256 Prefix) {
  m_resumesByItself = Client1.Agreed(kCapAutoResume);
  m_streamed.Request(Name, std::move(Prefix), ReceiveFileWriter());
}

vilkkula::Download::Writer ReceivingHalf::ReceiveFileWriter() {
  return [this](const QByteArray& bytes) -> QString {
    if (!FReceiveFile) return kNoFileOpen;
    // Zeros become a hole where the file can have one; every write goes to
    // the end.
    if (IsZeroRun(bytes)) {
      const qint64 end = FReceiveFile->pos() + bytes.size();
      if (FReceiveFile->resize(end) && FReceiveFile->seek(end)) return {};
    }
    if (FReceiveFile->write(bytes.constData(), bytes.size()) != bytes.size()) return QStringLiteral("Stream write error");
    return {};
  };
}

void ReceivingHalf::StreamedDownloadStarted(qint64 Offset, qint64 Size) {
  FExpectedSize = Size;
  // The answer to "Avaa" is told as the plain one is; a resume after a
  // break goes on without a word.
  const bool answersAvaa = m_download == DownloadState::ResumeAsked && Offset > 0 && !m_reconnection.Active();
  if (m_reconnection.Active()) {
    m_reconnection.Recovered();
    ShowConnectedStatus();
  }
  m_form.ClientGauge.show();
  ShowReceivedSoFar();
  // The rate counts from here: the time of a break is no part of it.
  m_status.Start(m_streamed.Have());
  m_form.ClientStatus.SetCaption({});
  m_statusTimer.start();
  StartDownload();
  if (answersAvaa) {
    // Once the packet's handling is over: the box's event loop goes on
    // receiving the stream.
    QTimer::singleShot(0, &m_form, [this] { m_form.Boxes().Message(m_form, kResumeAccepted); });
  }
}

void ReceivingHalf::ShowReceivedSoFar() {
  // Every write goes to the end: the position is the file's size.
  const qint64 size = FReceiveFile ? FReceiveFile->pos() : 0;
  if (size < FExpectedSize) m_form.ClientGauge.SetProgress(Percent(size, FExpectedSize));
}

void ReceivingHalf::ShowStatus() {
  if (m_trees.Running()) {
    m_form.ClientStatus.SetCaption(m_status.Text(m_trees.Position(), m_trees.Total()));
    return;
  }
  if (!m_streamed.Receiving()) {
    // Ended, or broken off: a reconnection says so in its own line.
    m_statusTimer.stop();
    m_form.ClientStatus.SetCaption({});
    return;
  }
  m_form.ClientStatus.SetCaption(m_status.Text(m_streamed.Have(), m_streamed.Size()));
}

void ReceivingHalf::StreamedDownloadEnded(vilkkula::Download::End End) {
  using End_ = vilkkula::Download::End;
  m_statusTimer.stop();
  m_form.ClientStatus.SetCaption({});
  switch (End) {
    case End_::Verified:
    case End_::Complete: {
      // Between Vilkkula programs the user is told where the file is and,
      // when it was checked, its SHA-256 to copy from the box.
      const QString path = FReceiveFile ? QFileInfo(FReceiveFile->fileName()).absoluteFilePath() : QString();
      const QString digest = QString::fromLatin1(m_streamed.Hash().Digest().toHex());
      if (FReceiveFile) ForgetResumeToken(FReceiveFile->fileName());
      FileReceived();
      m_form.Boxes().Message(m_form, End == End_::Verified ? kArrivedChecked.arg(path, digest) : kArrived.arg(path));
      return;
    }
    case End_::Mismatch: {
      const QString name = FReceiveFile ? QFileInfo(FReceiveFile->fileName()).fileName() : QString();
      m_download = DownloadState::None;
      m_form.ClientGauge.hide();
      m_form.AvaaBtn.show();
      m_form.AvaaBtn.setEnabled(true);
      FReceiveFile.reset();
      m_form.ShowError(kDamaged.arg(name));
      return;
    }
    case End_::Refused:
      StreamedResumeRefused();
      return;
    case End_::WriteFailed:
      m_download = DownloadState::FileFailed;
      m_form.ShowError(m_streamed.Detail());
      EndDownload(kStoppedHere);
      return;
    case End_::StoppedBySender:
      EndDownload(kSenderStopped);
      return;
    case End_::SenderCannotRead:
      EndDownload(kSenderCannotRead);
      return;
    case End_::Incomplete:
    case End_::ProtocolError:
      EndDownload(kSenderBrokeRules.arg(m_streamed.Detail()));
      return;
    case End_::StoppedHere:
      EndDownload(kStoppedHere);
      return;
    case End_::ConnectionLost:
      return;  // the disconnect decides what follows
  }
}

void ReceivingHalf::StreamedResumeRefused() {
  if (m_streamed.Refusal() == RefuseReason::Changed && m_streamed.Have() == 0) {
    // A new download: the sender's file is no longer what it offered.
    m_download = DownloadState::Running;
    EndDownload(kSenderStopped);
    return;
  }
  // As after the plain refusals: the partial file stays open.
  m_download = DownloadState::None;
  m_form.ClientGauge.hide();
  switch (m_streamed.Refusal()) {
    case RefuseReason::Changed:
      m_form.Boxes().Message(m_form, QStringLiteral("Lähettäjän tiedosto %1 on muuttunut sen jälkeen, kun lataus "
                                                    "katkesi, joten latausta ei voi jatkaa. Lataa tiedosto alusta.")
                                         .arg(PeerText(m_downloadName)));
      return;
    case RefuseReason::Declined:
      m_form.Boxes().Message(m_form, kResumeRefused);
      return;
    case RefuseReason::Busy:
      m_form.Boxes().Message(m_form, QStringLiteral("Serveri lähettää jo tiedostoa; yritä jatkamista myöhemmin."));
      return;
    default:
      m_form.Boxes().Message(m_form, kResumeFileError);
      return;
  }
}

// --- Reconnecting after a break --------------------------------------------------------

void ReceivingHalf::StartReconnecting() {
  ++m_connection;  // answers asked on the broken connection are void
  // The gauge keeps its value and the file stays open; "Katkaise" ends the
  // attempts.
  m_form.KytkeClientBtn.setEnabled(false);
  m_form.KatkaiseBtn.setEnabled(true);
  m_form.AvaaBtn.setEnabled(false);
  m_reconnection.Broken();
  m_form.Label6.SetCaption(kReconnecting.arg(1));
}

void ReceivingHalf::Reconnect(int Attempt) {
  m_form.Label6.SetCaption(kReconnecting.arg(Attempt));
  Client1.SetConnected(true);  // to the same host and port
}

bool ReceivingHalf::AcceptNotPrivate() {
  if (const std::optional<RememberedPeer> paired = m_pairs->FindByAddress(m_senderHost)) {
    // A remembered pair always makes its connections private: this is
    // someone else, or someone in between who took the privacy away.
    const QString text =
        kPairedNotPrivate.arg(PeerText(m_senderHost), ShowablePeerText(QString::fromUtf8(paired->Name)));
    if (m_reconnection.Active()) {
      StopReconnecting(text);
      return false;
    }
    // At once, before anything the sender sent next is read; the box once
    // the connection's handling is over.
    Disconnect();
    QTimer::singleShot(0, &m_form, [this, text] { m_form.Guarded([&] { m_form.Boxes().Error(m_form, text); }); });
    return false;
  }
  m_privacy = Privacy::NotPrivate;
  if (!m_reconnection.Active()) ShowConnectedStatus();
  return true;
}

void ReceivingHalf::Accepted() {
  m_answerTimer.stop();
  if (!Client1.Agreed(kCapPrivate) && !AcceptNotPrivate()) return;
  AllowOffers();
  if (!m_reconnection.Active()) return;
  if (!Client1.Agreed(kCapStreamed | kCapAutoResume) || (!FReceiveFile && !m_trees.Unfinished())) {
    // What answers now is not a sender that resumes by itself.
    StopReconnecting(kNotResumable);
    return;
  }
  m_resumesByItself = true;
  if (m_trees.Unfinished()) {
    m_trees.Resume();
    return;
  }
  m_streamed.Request(m_downloadName, m_streamed.Hash(), ReceiveFileWriter());
}

void ReceivingHalf::StopReconnecting(const QString& Why) {
  m_reconnection.Cancel();
  m_resumesByItself = false;
  if (m_trees.Abandon()) {
    // Told once the connection is gone: an attempt that is still connected
    // would report its own end meanwhile.
    if (Client1.ConnectRequested()) {
      Client1.SetConnected(false);  // its disconnect puts the half offline
    } else {
      Disconnect();
    }
    m_trees.TellBroken(Why);
    return;
  }
  m_download = DownloadState::None;  // told below, with its own reason
  if (Client1.ConnectRequested()) {
    Client1.SetConnected(false);  // its disconnect puts the half offline
  } else {
    Disconnect();
  }
  m_download = DownloadState::Running;
  EndDownload(Why);
}

}  // namespace vilkkula
