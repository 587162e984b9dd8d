#include "SendingHalf.h"

#include "AppError.h"
#include "ComponentError.h"
#include "Discovery.h"
#include "FileUnit.h"
#include "HalfSupport.h"
#include "IntegerText.h"
#include "MainWindow.h"
#include "PeerText.h"
#include "Reconnection.h"
#include "ResumePackets.h"
#include "SameFile.h"
#include "SourceFile.h"
#include "WinSockErrors.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <optional>

namespace vilkkula {

namespace {

const QString kResumes = QStringLiteral("Tiedoston lataamista jatketaan.");
// How a transfer ended, when its receiver ended it.
const QString kSent = QStringLiteral("Tiedosto lähetetty onnistuneesti!");
const QString kNotDone = QStringLiteral("Tiedoston lähetys ei ole valmis; vastaanottajan ilmoitus ohitettiin.");
const QString kReceiverLeft = QStringLiteral("Vastaanottaja katkaisi yhteyden. Tiedoston lähetys keskeytyi.");
const QString kReceiverStopped = QStringLiteral("Vastaanottaja keskeytti tiedoston latauksen.");
const QString kReceiverBrokeRules =
    QStringLiteral("Vastaanottaja ilmoitti saaneensa enemmän kuin sille lähetettiin. Lähetys keskeytettiin.");
const QString kReceiverDeclined = QStringLiteral("Vastaanottaja ei ottanut tiedostoa vastaan.");
const QString kFileChanged = QStringLiteral("Tiedosto on muuttunut tarjouksen jälkeen. Lähetys peruutettiin.");
const QString kDamagedOnTheWay = QStringLiteral("Tiedosto vioittui matkalla: vastaanottajan tarkistussumma ei täsmää "
                                                "lähetettyyn tiedostoon. Lähetä tiedosto uudelleen.");
const QString kWrongCode = QStringLiteral("Vastaanottaja antoi väärän koodin. Tiedostoa ei lähetetty.");
const QString kPairRefused = QStringLiteral("Vastaanottajan avain ei vastaa muistettua paria. Yhteys hylättiin, "
                                            "eikä tiedostoa lähetetty.");
const QString kPrivateFailed = QStringLiteral("Salattu yhteys vastaanottajaan epäonnistui. Tiedostoa ei lähetetty.");
const QString kCodeChanged = QStringLiteral(" Kolme väärää yritystä: koodi vaihtui.");
const QString kSendInClear = QStringLiteral(
    "Vastaanottaja %1 (%2) ei salaa yhteyttä: se ei ole Vilkkula, tai joku välissä esiintyy sellaisena. Tiedosto "
    "kulkisi verkossa salaamattomana, ja sen voisi lukea tai muuttaa matkalla. Lähetetäänkö silti salaamattomana?");
const QString kCannotRead = QStringLiteral("Tiedostoa ei voitu lukea; lähetys keskeytyi.");
const QString kWrongFileChosen =
    QStringLiteral("Tiedosto on joko jo ladattu tai valitsit väärän tiedoston. Lataamisen jatkaminen peruutetaan.");
const QString kPartialDiffers = QStringLiteral("Vastaanottajan osittainen tiedosto ei vastaa valittua tiedostoa: "
                                               "tiedosto on muuttunut tai valitsit väärän tiedoston. Lataamisen "
                                               "jatkaminen peruutetaan.");

// The file to send, opened as the protocol's sender opens it; nothing when
// it cannot be.
std::unique_ptr<QFile> OpenForSending(const QString& path) {
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly | QIODevice::ExistingOnly | QIODevice::Unbuffered)) return nullptr;
  return file;
}

AppError CannotOpen(const QString& path) { return AppError(QStringLiteral("Cannot open file ") + path); }

// A request whose fields do not fit its payload, or that names a negative
// length, is not trusted in any part, nor shown.
std::optional<ResumeRequest> WellFormedRequest(const QByteArray& payload) {
  try {
    ResumeRequest request = DecodeResumeRequest(payload);
    if (request.PartialLength >= 0) return request;
  } catch (const ComponentError&) {
  }
  return std::nullopt;
}

// A report of a connection that broke, or the count of such reports that
// follows it.
bool IsBrokenConnection(const QString& report) {
  for (const int error : {wsa::ConnectionReset, wsa::ConnectionAborted, wsa::TimedOut}) {
    if (report.startsWith(SocketErrorText(error))) return true;
  }
  return false;
}

}  // namespace

SendingHalf::SendingHalf(TForm1& form)
    : m_form(form),
      Server1(form.Server1),
      m_private({}, [this](const TSimpleTCPServerClient&, const PrivateOutcome& outcome, bool codeChanged) {
        PrivacySettled(outcome, codeChanged);
      }),
      m_trees(form) {
  m_returnWait.setSingleShot(true);
  m_returnWait.setInterval(Reconnection::kDefaultLimit);
  QObject::connect(&m_returnWait, &QTimer::timeout, &m_form, [this] {
    m_form.Guarded([&] {
      if (m_agreement.Stage == Agreement::Step::AwaitingReturn) EndSending(kReceiverLeft);
    });
  });
}

SendingHalf::~SendingHalf() = default;

void SendingHalf::Close() {
  // Now, not once the event loop is back: the server it sends on goes.
  std::unique_ptr<Upload> last(m_upload.release());
  CloseSendFile();
  m_trees.Close();
}

bool SendingHalf::IsFileBeingSent(const QString& path) const {
  return FSendFile && IsSameFile(FSendFile->handle(), path);
}

// --- Listening, choosing, offering ---------------------------------------------

void SendingHalf::Listen() {
  const std::optional<quint16> port = TypedPort(m_form.Edit1.text(), m_form.Boxes(), m_form);
  if (!port) return;
  Server1.SetPort(*port);
  Server1.SetListen(true);
  if (!Server1.Listen()) return;
  m_form.KytkeServerBtn.setEnabled(false);
  ShowListening();
  m_form.KatkaiseServerBtn.setEnabled(true);
  m_publisher.Publish({}, PortListenedOn(Server1.Socket()));
}

void SendingHalf::ShowListening() {
  m_form.Label5.SetCaption(QStringLiteral("Tiedoston lähetys - IP: ") + QString::fromLatin1(Server1.LocalIP()) +
                           QStringLiteral(" ,portti: ") + QString::number(PortListenedOn(Server1.Socket())) +
                           QStringLiteral(" Koodi: ") +
                           QString::fromLatin1(m_private.Code()));
}

void SendingHalf::PrivacySettled(const PrivateOutcome& Outcome, bool CodeChanged) {
  using Kind = PrivateOutcome::Kind;
  if (Outcome.What == Kind::Private) return;
  // The connection goes: its break is this, told in words, not the
  // socket's report.
  m_quietBreaks.setRemainingTime(2 * Server1.ReportInterval());
  // A receiver that guessed wrong 3 times made the code a new one, which
  // the user reads out to the next.
  if (CodeChanged && Server1.Listen()) ShowListening();
  // The receiver had no code: its user is asked for it and comes back.
  if (Outcome.What == Kind::PeerRefused && Outcome.PeerReason == qint32(PrivateRefusal::NoCode)) return;
  QString text = Outcome.What == Kind::WrongCode ? kWrongCode
                 : Outcome.What == Kind::ChangedKey || Outcome.What == Kind::NotPaired ||
                         (Outcome.What == Kind::PeerRefused && Outcome.PeerReason == qint32(PrivateRefusal::ChangedKey))
                     ? kPairRefused
                     : kPrivateFailed;
  if (CodeChanged) text += kCodeChanged;
  // A peer may fail as often as it likes: one box an interval at most.
  if (!m_privacyTold.hasExpired()) return;
  m_privacyTold.setRemainingTime(Server1.ReportInterval());
  // Not inside the connection's handling, which a box would hold up.
  QTimer::singleShot(0, &m_form, [this, text] { m_form.Guarded([&] { m_form.Boxes().Error(m_form, text); }); });
}

bool SendingHalf::MaySendTo(TSimpleTCPServerClient& Client) {
  if (Client.Agreed(kCapPrivate)) return true;
  if (const auto answer = m_clearAnswers.constFind(&Client); answer != m_clearAnswers.constEnd()) return *answer;
  // Asked already, in the box open now: this request is not the answer's.
  if (m_clearAsked) return false;
  bool yes = false;
  {
    const FlagWhile asking(m_clearAsked);
    yes = m_form.Boxes().AskYesNo(m_form, kSendInClear.arg(PeerText(Client.UserName()), QString::fromLatin1(Client.Host())));
  }
  // The receiver may have left while the box was open.
  if (!IsListed(&Client)) return false;
  m_clearAnswers.insert(&Client, yes);
  if (!yes) {
    const TSimpleTCPServerClient* const refused = &Client;
    QTimer::singleShot(0, &m_form, [this, refused] {
      m_form.Guarded([&] {
        for (int index = 0; index < Server1.ClientCount(); ++index) {
          TSimpleTCPServerClient& listed = Server1.Clients(index);
          if (&listed == refused) Server1.SendPacketToClient(listed, pidDisconnectYou, 0, nullptr, true);
        }
      });
    });
  }
  return yes;
}

void SendingHalf::StopListening() {
  m_form.KatkaiseServerBtn.setEnabled(false);
  m_form.KytkeServerBtn.setEnabled(true);
  Server1.DisconnectAll();
  Server1.SetListen(false);
  m_publisher.Withdraw();
  m_form.Label5.SetCaption(kOffline);
  // Whoever the file was offered or being sent to is gone.
  if (m_agreement.Stage != Agreement::Step::None) EndSending({});
  m_trees.StopListening();
}

void SendingHalf::Choose(const QStringList& paths) {
  if (!EndWaitForChoice()) return;
  if (paths.size() == 1 && !QFileInfo(paths.constFirst()).isDir()) {
    ChooseFile(paths.constFirst());
    return;
  }
  CloseSendFile();
  m_trees.Choose(paths);
}

void SendingHalf::ChooseFile(const QString& path) {
  if (!EndWaitForChoice()) return;
  m_trees.Clear();
  m_form.Label1.SetCaption(kSendFileCaption + path);
  CloseSendFile();
  // A file that cannot be opened is chosen all the same, without a word;
  // "Lähetä tiedosto" then does nothing. No size is shown that belongs to
  // the file chosen before.
  FSendFile = OpenForSending(path);
  if (!FSendFile) {
    m_form.Label7.SetCaption(kFileSizeCaption);
    return;
  }
  m_form.Label7.SetCaption(kFileSizeCaption + FileSizeText(FSendFile->size()));
  m_form.Label9.SetCaption(kSendsNormally);
}

bool SendingHalf::EndWaitForChoice() {
  // The receiver came back while the file dialog was open: its transfer
  // goes on with the file it had.
  if (m_agreement.Stage == Agreement::Step::Sending) return false;
  // A choice made while a receiver that broke off is waited for ends the
  // wait: the user has moved on.
  if (m_agreement.Stage == Agreement::Step::AwaitingReturn) EndSending({});
  return true;
}

void SendingHalf::OfferFile() {
  if (m_form.Label1.text() == kSendFileCaption) {
    m_form.Boxes().Message(m_form, QStringLiteral("Et ole määrittänyt lähetettävää tiedostoa!"));
    return;
  }
  TSimpleTCPServerClient& receiver = Server1.Clients(0);
  if (m_trees.Chosen()) {
    // One that takes no trees is told so, and asked nothing.
    if (receiver.Agreed(kCapStreamed | kCapTree) && !MaySendTo(receiver)) return;
    m_trees.Offer(receiver);
    return;
  }
  if (!FSendFile || FSendFile->size() <= 0) return;
  if (!MaySendTo(receiver)) return;
  if (receiver.Agreed(kCapStreamed)) {
    OfferStreamed(receiver);
    return;
  }
  const std::optional<qint32> size = SendableSize(*FSendFile, m_form.Boxes(), m_form);
  if (!size) return;
  FSendFile->seek(0);
  Server1.OfferStream(receiver, *size, WireFileName(m_form.OpenDialog1.FileName));
  m_agreement = {Agreement::Step::Offered, &receiver, *size, 0, false, {}, {}};
}

void SendingHalf::CloseSendFile() {
  FSendFile.reset();
  m_served.reset();
  m_agreement = {};
}

// --- The receiver's answers -------------------------------------------------------

void SendingHalf::ReceiverRegistered() {
  // A streamed transfer keeps its buttons as they are while it waits for its
  // receiver's return.
  const bool streaming = m_agreement.Streamed && (m_agreement.Stage == Agreement::Step::Sending ||
                                                  m_agreement.Stage == Agreement::Step::AwaitingReturn);
  if (!streaming && !m_trees.Sending()) m_form.LahetaBtn.setEnabled(true);
}

void SendingHalf::ReceiverLeft(const TSimpleTCPServerClient& Client) {
  m_clearAnswers.remove(&Client);
  if (Server1.ClientCount() == 0) m_form.LahetaBtn.setEnabled(false);
  m_trees.ReceiverLeft(Client);
  if (m_upload && m_upload->Connection() == &Client) {
    // Its end, if a transfer ran, decides what follows.
    m_upload->ConnectionLost();
    if (m_agreement.Stage == Agreement::Step::AwaitingReturn) return;
    DropUpload();
  }
  if (m_agreement.Stage != Agreement::Step::None && m_agreement.To == &Client) EndSending(kReceiverLeft);
}

bool SendingHalf::IsListed(const TSimpleTCPServerClient* Client) const {
  for (int index = 0; index < Server1.ClientCount(); ++index) {
    if (&Server1.Clients(index) == Client) return true;
  }
  return false;
}

bool SendingHalf::IsAgreed(const TSimpleTCPServerClient& Client, Agreement::Step Stage) const {
  return m_agreement.Stage == Stage && m_agreement.To == &Client && IsListed(&Client);
}

// Only the receiver the file was offered to, once, after the offer; any
// other acceptance changes nothing and says nothing.
void SendingHalf::ReceiverAccepted(TSimpleTCPServerClient& Client) {
  if (IsAgreed(Client, Agreement::Step::Offered) && !m_agreement.Streamed) StartSending(Client);
}

void SendingHalf::StartSending(TSimpleTCPServerClient& Client) {
  if (!FSendFile || FSendFile->size() != m_agreement.Size) {
    // The receiver expects what was agreed: a file that has changed since
    // would leave it waiting for bytes that never come, or short of them.
    Server1.SendPacketToClient(Client, pidStopSending, 0, nullptr, true);
    EndSending(kFileChanged);
    return;
  }
  m_form.EtsiBtn.setEnabled(false);
  m_form.LahetaBtn.setEnabled(false);
  FSendFile->seek(m_agreement.Offset);
  m_agreement.Stage = Agreement::Step::Sending;
  // The count is what the receiver was told: the offered size, or the rest
  // after the resume offset.
  Server1.SendStream(Client, FSendFile.get(), m_agreement.Size - m_agreement.Offset);
  m_form.ServerGauge.show();
  m_form.ServerGaugeTimer.start();
}

void SendingHalf::EndSending(const QString& Why) {
  m_agreement = {};
  m_returnWait.stop();
  if (m_upload) {
    m_upload->Stop();
    DropUpload();
  }
  m_form.ServerGaugeTimer.stop();
  m_form.ServerGauge.hide();
  m_form.ServerStatus.SetCaption({});
  m_form.EtsiBtn.setEnabled(true);
  m_form.LahetaBtn.setEnabled(Server1.ClientCount() > 0);
  if (FSendFile) FSendFile->seek(0);  // ready to be sent again
  if (!Why.isEmpty()) m_form.Boxes().Message(m_form, Why);
}

bool SendingHalf::ServerReported(const QString& Message) {
  FollowServer();
  // While a streamed transfer goes on or waits for its receiver's return,
  // broken connections are no news to the user: the receiver comes back by
  // itself. Nor is the count of them that the server reports later, once
  // the transfer may have ended.
  if (IsBrokenConnection(Message)) {
    const bool awaits = AwaitsReturns() || m_trees.Sending();
    if (awaits) m_quietBreaks.setRemainingTime(2 * Server1.ReportInterval());
    if (awaits || !m_quietBreaks.hasExpired()) return false;
  }
  return true;
}

void SendingHalf::FollowServer() {
  const bool stopped = m_agreement.Stage == Agreement::Step::Sending && !m_agreement.Streamed &&
                       (!IsListed(m_agreement.To) || m_agreement.To->SendStream() != FSendFile.get());
  if (stopped || (!Server1.Listen() && m_agreement.Stage != Agreement::Step::None)) EndSending({});
  if (!Server1.Listen()) m_publisher.Withdraw();
}

void SendingHalf::ShowProgress() {
  if (m_trees.Sending()) {
    m_trees.ShowProgress();
    return;
  }
  if (m_agreement.Streamed) {
    // Waiting for its return, the gauge keeps the value it had, and the
    // status line counts down the wait.
    if (m_agreement.Stage == Agreement::Step::AwaitingReturn) {
      m_form.ServerStatus.SetCaption(TransferStatus::WaitText(
          std::min(m_returnWait.remainingTimeAsDuration(), m_returnWait.intervalAsDuration())));
      return;
    }
    // What the receiver has, not what this side's system took.
    if (m_upload && m_upload->Sending() && m_served) {
      const qint64 acknowledged = m_upload->Acknowledged();
      m_form.ServerGauge.SetProgress(Percent(acknowledged, m_served->Size));
      m_form.ServerStatus.SetCaption(m_status.Text(acknowledged, m_served->Size));
    }
    return;
  }
  if (!FSendFile || FSendFile->pos() <= 0) return;
  m_form.ServerGauge.SetProgress(Percent(FSendFile->pos(), FSendFile->size()));
}

void SendingHalf::ReceiverHasFile(const TSimpleTCPServerClient& Client) {
  // Only from the receiver the file is being sent to: a report from anyone
  // else is forged and changes nothing.
  if (!IsAgreed(Client, Agreement::Step::Sending)) return;
  // And only once all of it has gone; a report before that is not success,
  // but the transfer has ended all the same.
  if (!FSendFile || Client.SendStream() != FSendFile.get() || !Client.SentWholeStream()) {
    EndSending(kNotDone);
    return;
  }
  FResumeOffset = 0;
  EndSending(kSent);
}

void SendingHalf::ReceiverStopped(const TSimpleTCPServerClient& Client) {
  if (IsAgreed(Client, Agreement::Step::Sending) && !m_agreement.Streamed) EndSending(kReceiverStopped);
}

void SendingHalf::ReceiverDeclined(const TSimpleTCPServerClient& Client) {
  if (IsAgreed(Client, Agreement::Step::Offered) && !m_agreement.Streamed) EndSending(kReceiverDeclined);
}

void SendingHalf::PacketArrived(TSimpleTCPServerClient& Client, const QByteArray& Payload, qint32 ID) {
  if (IsExtensionPacket(ID) && Client.Agreed(kCapStreamed) && m_trees.HandlePacket(Client, ID, Payload)) return;
  if (ID == pidResumeRequest) {
    HandleResumeRequest(Client, Payload);
  } else if (ID == pidResumeStart && IsAgreed(Client, Agreement::Step::ResumeAccepted)) {
    StartSending(Client);
  } else if (IsExtensionPacket(ID) && Client.Agreed(kCapStreamed)) {
    // A request may come on a connection that has no upload yet: the
    // receiver that comes back after a break.
    Upload* const upload = m_upload && m_upload->Connection() == &Client ? m_upload.get()
                           : ID == pidExtRequest                         ? UploadFor(Client)
                                                                         : nullptr;
    if (upload) upload->HandlePacket(ID, Payload);
  }
}

// --- The resume dialogue ------------------------------------------------------------

QString SendingHalf::ResumeQuestion(const TSimpleTCPServerClient& Client, const QByteArray& Name) const {
  return PeerText(Client.UserName()) + QStringLiteral(" haluaa jatkaa tiedoston ") + PeerText(Name) +
         QStringLiteral(" latausta. Haluatko etsiä tarvittavan tiedoston lähettämistä varten?");
}

void SendingHalf::HandleResumeRequest(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  // One request is put to the user at a time, and none while the file is
  // being sent: it would replace the file under the running transfer.
  if (m_resumeAsked || m_agreement.Stage == Agreement::Step::Sending || m_trees.Sending()) {
    Server1.SendDataToClient(Client, pidResumeRefused, 0, nullptr);
    return;
  }
  const std::optional<ResumeRequest> request = WellFormedRequest(Payload);
  if (!request) {
    Server1.SendDataToClient(Client, pidResumeFileError, 0, nullptr);
    return;
  }
  const FlagWhile asking(m_resumeAsked);
  FResumeOffset = request->PartialLength;
  if (!MaySendTo(Client)) {
    if (IsListed(&Client)) Server1.SendDataToClient(Client, pidResumeRefused, 0, nullptr);
    return;
  }
  if (!m_form.Boxes().AskYesNo(m_form, ResumeQuestion(Client, request->Name))) {
    Server1.SendDataToClient(Client, pidResumeRefused, 0, nullptr);
    return;
  }
  if (!m_form.Execute(m_form.OpenDialog1, false)) return;
  if (!IsListed(&Client)) return;  // the receiver left while the user chose
  if (m_agreement.Stage == Agreement::Step::Sending || m_trees.Sending()) {
    // An earlier offer was accepted meanwhile, and its file is on its way.
    Server1.SendDataToClient(Client, pidResumeRefused, 0, nullptr);
    return;
  }

  // The file chosen for the request is what this half sends from now on.
  m_trees.Clear();
  CloseSendFile();
  const QString path = m_form.OpenDialog1.FileName;
  FSendFile = OpenForSending(path);
  if (!FSendFile) throw CannotOpen(path);
  const std::optional<qint32> size = SendableSize(*FSendFile, m_form.Boxes(), m_form);
  if (size && *size > FResumeOffset) {
    FSendFile->seek(FResumeOffset);
    m_agreement = {Agreement::Step::ResumeAccepted, &Client, *size, FResumeOffset, false, {}, {}};
    Server1.SendDataToClient(Client, pidResumeAccepted, sizeof(qint32), PayloadStream(EncodeResumeAccepted(*size)));
    m_form.Label1.SetCaption(kSendFileCaption + path);
    m_form.Label9.SetCaption(kResumes);
    return;
  }
  Server1.SendDataToClient(Client, pidResumeFileError, 0, nullptr);
  CloseSendFile();
  if (size) m_form.Boxes().Message(m_form, kWrongFileChosen);
}

// --- With a Vilkkula receiver --------------------------------------------------------

std::shared_ptr<ServedFile> SendingHalf::ServedSendFile() {
  if (!FSendFile) return nullptr;
  if (m_served && m_served->Size == FSendFile->size()) return m_served;
  // Read through a descriptor of its own, at its own positions: the hash
  // states it keeps belong to this file as it is now.
  std::shared_ptr<const SourceFile> source = SourceFile::Share(FSendFile->handle(), FSendFile->fileName());
  if (!source) return nullptr;
  auto served = std::make_shared<ServedFile>();
  served->Name = WireFileName(FSendFile->fileName());
  served->Size = source->Size();
  served->NewReader = [source] { return source->NewReader(); };
  m_served = std::move(served);
  return m_served;
}

void SendingHalf::OfferStreamed(TSimpleTCPServerClient& Client) {
  if (m_agreement.Stage == Agreement::Step::Offered && m_agreement.To != &Client) {
    // The offer made to another connection is withdrawn.
    m_agreement = {};
    DropUpload();
  }
  const std::shared_ptr<ServedFile> served = ServedSendFile();
  Upload* const upload = UploadFor(Client);
  if (!served || !upload) return;
  upload->Offer(served);
  m_agreement = {Agreement::Step::Offered, &Client, 0, 0, true, Client.UserName(), {}};
}

Upload* SendingHalf::UploadFor(TSimpleTCPServerClient& Client) {
  if (m_upload && m_upload->Connection() == &Client) return m_upload.get();
  using Step = Agreement::Step;
  const bool held = m_resumeAsked || (m_upload && m_upload->Busy()) || m_trees.Busy() ||
                    (m_agreement.Stage != Step::None && m_agreement.Stage != Step::AwaitingReturn &&
                     m_agreement.To != &Client);
  if (held) {
    // Only one transfer at a time; the connection is told so.
    Upload(Server1, Client).Refuse(RefuseReason::Busy);
    return nullptr;
  }
  DropUpload();
  m_upload = NewUpload(Server1, Client);
  TSimpleTCPServerClient* const connection = &Client;  // its events come while it is listed
  m_upload->OnRequest = [this, connection](const ExtRequest& request, bool answersOffer) {
    m_form.Guarded([&] { StreamedRequestArrived(*connection, request, answersOffer); });
  };
  m_upload->OnDeclined = [this] {
    if (m_agreement.Stage == Agreement::Step::Offered) EndSending(kReceiverDeclined);
  };
  m_upload->OnStarted = [this, connection](qint64) { StreamedUploadStarted(*connection); };
  m_upload->OnEnded = [this](Upload::End end) { StreamedUploadEnded(end); };
  // The gauge follows each report; the status line's rate, each second.
  m_upload->OnAcknowledged = [this] {
    if (m_upload && m_served) m_form.ServerGauge.SetProgress(Percent(m_upload->Acknowledged(), m_served->Size));
  };
  return m_upload.get();
}

void SendingHalf::DropUpload() {
  if (!m_upload) return;
  // It sends nothing more and checks no prefix; a running transfer has
  // been stopped before.
  if (!m_upload->Sending()) m_upload->ConnectionLost();
  m_upload.reset();
}

void SendingHalf::StreamedRequestArrived(TSimpleTCPServerClient& Client, const ExtRequest& Request,
                                         bool AnswersOffer) {
  using Step = Agreement::Step;
  if (AnswersOffer) {
    if (!IsAgreed(Client, Step::Offered) || !m_served || Request.Name != m_served->Name) {
      m_upload->Refuse(RefuseReason::NotOffered);
      if (m_agreement.To == &Client) EndSending(kReceiverDeclined);
      return;
    }
    StartStreamedUpload(Client, Request, false);
    return;
  }
  // The receiver this file went to, back after a break, asking for the
  // same file: its user chose to send it this file, so nobody is asked.
  // Only that receiver holds the token given with the transfer's start;
  // anyone else, under whatever name, is put to the user, and the wait for
  // the receiver goes on. The prefix check still decides.
  if (m_agreement.Stage == Step::AwaitingReturn && m_served && Request.Name == m_served->Name &&
      Client.UserName() == m_agreement.UserName && Request.ResumeToken &&
      SameResumeToken(*Request.ResumeToken, m_agreement.Token)) {
    m_returnWait.stop();
    m_agreement.To = &Client;
    // Its transfer goes on: no other file is chosen meanwhile.
    m_form.EtsiBtn.setEnabled(false);
    m_form.ServerStatus.SetCaption({});
    StartStreamedUpload(Client, Request, false, true);
    return;
  }
  if (m_agreement.Stage == Step::Sending) {
    m_upload->Refuse(RefuseReason::Busy);
    return;
  }
  AskStreamedResume(Client, Request);
}

void SendingHalf::AskStreamedResume(TSimpleTCPServerClient& Client, const ExtRequest& Request) {
  const QPointer<Upload> upload = m_upload.get();
  const FlagWhile asking(m_resumeAsked);
  if (!MaySendTo(Client) || !m_form.Boxes().AskYesNo(m_form, ResumeQuestion(Client, Request.Name)) ||
      !m_form.Execute(m_form.OpenDialog1, false)) {
    if (upload) upload->Refuse(RefuseReason::Declined);
    return;
  }
  // The receiver left while the user chose, or an offer was accepted
  // meanwhile and its file is on its way.
  if (!upload || upload->Connection() != &Client) return;
  if (m_agreement.Stage == Agreement::Step::AwaitingReturn) {
    // The user serves this request instead of waiting any longer.
    m_returnWait.stop();
    m_agreement = {};
  }
  if (m_agreement.Stage != Agreement::Step::None || m_trees.Busy()) {
    upload->Refuse(RefuseReason::Busy);
    return;
  }
  m_trees.Clear();
  CloseSendFile();
  const QString path = m_form.OpenDialog1.FileName;
  FSendFile = OpenForSending(path);
  if (!FSendFile) {
    upload->Refuse(RefuseReason::Unreadable);
    throw CannotOpen(path);
  }
  if (!ServedSendFile()) {
    upload->Refuse(RefuseReason::Unreadable);
    return;
  }
  // The request names the file as the receiver has it; the user's choice
  // is what is served under that name, once its first bytes match.
  m_served->Name = Request.Name;
  m_agreement = {Agreement::Step::Offered, &Client, 0, 0, true, Client.UserName(), {}};
  StartStreamedUpload(Client, Request, true);
}

void SendingHalf::StartStreamedUpload(TSimpleTCPServerClient& Client, const ExtRequest& Request, bool ChosenNow,
                                      bool Awaited) {
  const QPointer<Upload> upload = m_upload.get();
  const std::shared_ptr<ServedFile> served = m_served;
  const auto checked = [this, upload, served, Request, ChosenNow, &Client](std::optional<Sha256> prefix,
                                                                             RefuseReason why) {
    m_form.Guarded([&] {
      if (!upload || upload->Connection() != &Client || m_upload.get() != upload) return;
      if (prefix && (!FSendFile || FSendFile->size() != served->Size)) {
        // The receiver would wait for bytes that are no longer there, or
        // take others for the file.
        upload->Refuse(RefuseReason::Changed);
        EndSending(kFileChanged);
        return;
      }
      if (prefix) {
        if (ChosenNow) {
          m_form.Label1.SetCaption(kSendFileCaption + FSendFile->fileName());
          m_form.Label9.SetCaption(kResumes);
        }
        upload->Start(Request, served, std::move(*prefix));
        return;
      }
      upload->Refuse(why);
      if (ChosenNow) CloseSendFile();
      EndSending(why == RefuseReason::Unreadable ? kCannotRead
                 : why == RefuseReason::TooLong  ? kWrongFileChosen
                                                 : kPartialDiffers);
    });
  };
  upload->CheckPrefix(Request, served, checked, Awaited);
}

void SendingHalf::StreamedUploadStarted(TSimpleTCPServerClient& Client) {
  m_agreement.Stage = Agreement::Step::Sending;
  m_agreement.To = &Client;
  m_agreement.Token = m_upload ? m_upload->ResumeToken() : QByteArray();
  m_form.EtsiBtn.setEnabled(false);
  m_form.LahetaBtn.setEnabled(false);
  m_form.ServerGauge.show();
  // The rate counts from here: the time a receiver was away is no part of it.
  m_status.Start(m_upload ? m_upload->Acknowledged() : 0);
  m_form.ServerStatus.SetCaption({});
  m_form.ServerGaugeTimer.start();
}

bool SendingHalf::AwaitsReturns() const {
  using Step = Agreement::Step;
  return m_agreement.Streamed && (m_agreement.Stage == Step::Sending || m_agreement.Stage == Step::AwaitingReturn) &&
         m_returnWait.interval() > 0;
}

bool SendingHalf::ReceiverReturns() const {
  return m_agreement.Stage == Agreement::Step::Sending && AwaitsReturns() && m_agreement.To &&
         m_agreement.To->Agreed(kCapAutoResume);
}

void SendingHalf::StreamedUploadEnded(Upload::End End) {
  switch (End) {
    case Upload::End::Delivered:
      FResumeOffset = 0;
      EndSending(kSent);
      return;
    case Upload::End::Mismatch:
      EndSending(kDamagedOnTheWay);
      return;
    case Upload::End::Incomplete:
      EndSending(kNotDone);
      return;
    case Upload::End::StoppedByReceiver:
      // A receiver that stops is about to close, often with data unread:
      // the reset that follows is no news after this.
      m_quietBreaks.setRemainingTime(2 * Server1.ReportInterval());
      EndSending(kReceiverStopped);
      return;
    case Upload::End::ReadFailed:
      EndSending(kCannotRead);
      return;
    case Upload::End::ReceiverBrokeRules:
      EndSending(kReceiverBrokeRules);
      return;
    case Upload::End::StoppedHere:
      return;  // whoever stopped it says why
    case Upload::End::ConnectionLost:
      // Raised from the disconnect of that connection, which is still there.
      if (!ReceiverReturns()) {
        EndSending(kReceiverLeft);
        return;
      }
      // The receiver comes back by itself: the half stays as it is,
      // sending, until it does or the time is up.
      m_agreement.Stage = Agreement::Step::AwaitingReturn;
      m_agreement.To = nullptr;
      m_returnWait.start();
      // The user may choose another file instead, which ends the wait.
      m_form.EtsiBtn.setEnabled(true);
      ShowProgress();
      return;
  }
}

}  // namespace vilkkula
