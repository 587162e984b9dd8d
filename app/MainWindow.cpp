#include "MainWindow.h"

#include "AppError.h"
#include "ComponentError.h"
#include "DownloadLock.h"
#include "FileUnit.h"
#include "IntegerText.h"
#include "PeerText.h"
#include "ResumePackets.h"
#include "SameFile.h"
#include "Version.h"
#include "WinSockErrors.h"
#include "Windows1252.h"
#include "ZeroRun.h"

#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPointer>
#include <QScreen>

#include <limits>
#include <utility>

// Resources of a static library are registered by hand, outside any namespace.
static void RegisterIcons() { Q_INIT_RESOURCE(icons); }

namespace vilkkula {

namespace {

const QString kSendFileCaption = QStringLiteral("Lähetettävä tiedosto: ");
const QString kFileSizeCaption = QStringLiteral("Tiedoston koko: ");
const QString kOffline = QStringLiteral("Offline");
const QString kFileFilter = QStringLiteral("Kaikki tiedostot (*)");
// How the sending half's transfer ended, when its receiver ended it.
const QString kSent = QStringLiteral("Tiedosto lähetetty onnistuneesti!");
const QString kNotDone = QStringLiteral("Tiedoston lähetys ei ole valmis; vastaanottajan ilmoitus ohitettiin.");
const QString kReceiverLeft = QStringLiteral("Vastaanottaja katkaisi yhteyden. Tiedoston lähetys keskeytyi.");
const QString kReceiverStopped = QStringLiteral("Vastaanottaja keskeytti tiedoston latauksen.");
const QString kReceiverDeclined = QStringLiteral("Vastaanottaja ei ottanut tiedostoa vastaan.");
const QString kFileChanged = QStringLiteral("Tiedosto on muuttunut tarjouksen jälkeen. Lähetys peruutettiin.");
const QString kDamagedOnTheWay = QStringLiteral("Tiedosto vioittui matkalla: vastaanottajan tarkistussumma ei täsmää "
                                                "lähetettyyn tiedostoon. Lähetä tiedosto uudelleen.");
const QString kCannotRead = QStringLiteral("Tiedostoa ei voitu lukea; lähetys keskeytyi.");
const QString kWrongFileChosen =
    QStringLiteral("Tiedosto on joko jo ladattu tai valitsit väärän tiedoston. Lataamisen jatkaminen peruutetaan.");
const QString kPartialDiffers = QStringLiteral("Vastaanottajan osittainen tiedosto ei vastaa valittua tiedostoa: "
                                               "tiedosto on muuttunut tai valitsit väärän tiedoston. Lataamisen "
                                               "jatkaminen peruutetaan.");
// Why the receiving half's download ended before its size.
const QString kSenderStopped = QStringLiteral("Lähettäjä lopetti lähettämisen kesken.");
const QString kConnectionLost = QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen.");
const QString kStoppedHere = QStringLiteral("Lataus keskeytettiin.");
const QString kUnagreedData =
    QStringLiteral("Lähettäjä lähetti tiedostodataa, jota ei ollut sovittu; tiedostoon ei kirjoitettu mitään.");
const QString kSenderCannotRead = QStringLiteral("Lähettäjä ei voinut lukea tiedostoaan; lähetys keskeytyi.");
const QString kSenderBrokeRules = QStringLiteral("Lähettäjä rikkoi siirron sääntöjä (%1); lataus keskeytettiin.");
const QString kDamaged = QStringLiteral("Ladatun tiedoston %1 tarkistussumma ei täsmää lähettäjän tiedostoon: tiedosto "
                                        "vioittui siirron aikana. Lataa tiedosto uudelleen.");
const QString kReconnecting = QStringLiteral("Yhteys katkesi; yhdistetään uudelleen (yritys %1)...");
const QString kNotResumable = QStringLiteral("Yhteys lähettäjään katkesi kesken latauksen, eikä lähettäjä palannut.");
const QString kResumeFileError =
    QStringLiteral("Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista tiedostoa.");
const QString kResumeAccepted = QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista.");
const QString kResumeRefused = QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista.");
constexpr quint16 kDefaultPort = 2000;
constexpr int kGaugeIntervalMs = 1000;
constexpr qint64 kGiga = 1073741824;

QFont TimesNewRoman(int pixelSize) {
  QFont font(QStringLiteral("Times New Roman"));
  font.setBold(true);
  font.setPixelSize(pixelSize);
  return font;
}

void Place(QWidget& control, QWidget& parent, const char* name, const QRect& geometry) {
  control.setParent(&parent);
  control.setObjectName(QLatin1String(name));
  control.setGeometry(geometry);
}

void PlaceButton(QPushButton& button, QWidget& parent, const char* name, const QRect& geometry, const QString& text,
                 bool enabled) {
  Place(button, parent, name, geometry);
  button.setText(text);
  button.setEnabled(enabled);
  button.setAutoDefault(false);
}

void PlaceEdit(QLineEdit& edit, QWidget& parent, const char* name, const QRect& geometry, const QString& text,
               int maxLength) {
  Place(edit, parent, name, geometry);
  edit.setMaxLength(maxLength);
  edit.setText(text);
}

// A label that sizes itself to its text at the given place.
void PlaceLabel(TLabel& label, QWidget& parent, const char* name, const QPoint& position, const QString& text) {
  Place(label, parent, name, QRect(position, QSize()));
  label.SetCaption(text);
  label.SetAutoSize(true);
}

// A label of fixed size whose text wraps.
void PlaceFixedLabel(TLabel& label, QWidget& parent, const char* name, const QRect& geometry, const QString& text) {
  Place(label, parent, name, geometry);
  label.SetAutoSize(false);
  label.SetCaption(text);
}

// Size texts beyond the signed 32-bit range, for a file too large to send.
QString FileSizeText(qint64 size) {
  if (size <= std::numeric_limits<qint32>::max()) return SizeToText(qint32(size));
  return QString::number(size / kGiga) + QStringLiteral(" Gt ") + SizeToText(qint32(size % kGiga));
}

// size × 100 div total without overflow, for the gauges.
int Percent(qint64 part, qint64 total) { return total > 0 ? int(part * 100 / total) : 0; }

// The name that goes with an offer or a resume request: the local file's name
// without its folder, as the platform separates folders, in wire bytes.
QByteArray WireFileName(const QString& path) { return FileNameOnly(ToWindows1252(QFileInfo(path).fileName())); }

// The offered name's extension without the dot, for the save dialog.
QString Extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot < 0 ? QString() : name.mid(dot + 1);
}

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

std::optional<qint32> AcceptedSize(const QByteArray& payload) {
  try {
    return DecodeResumeAccepted(payload);
  } catch (const ComponentError&) {
    return std::nullopt;
  }
}

std::unique_ptr<QBuffer> PayloadStream(const QByteArray& payload) {
  auto stream = std::make_unique<QBuffer>();
  stream->setData(payload);
  stream->open(QIODevice::ReadOnly);
  return stream;
}

QString OntoFileBeingSent(const QString& path) {
  return QStringLiteral("Lähetettävän tiedoston päälle ei voi tallentaa: ") + path;
}

QString WrittenByAnotherDownload(const QString& path) {
  return QStringLiteral("Tiedostoa %1 kirjoittaa jo toinen lataus; siihen ei tallenneta.").arg(path);
}

// A report of a connection that broke, or the count of such reports that
// follows it.
bool IsBrokenConnection(const QString& report) {
  for (const int error : {wsa::ConnectionReset, wsa::ConnectionAborted, wsa::TimedOut}) {
    if (report.startsWith(SocketErrorText(error))) return true;
  }
  return false;
}

// Sets a flag for the life of a scope: what a handler is in the middle of
// while its modal boxes let other handlers run.
class FlagWhile {
 public:
  explicit FlagWhile(bool& flag) : m_flag(flag) { m_flag = true; }
  ~FlagWhile() { m_flag = false; }
  FlagWhile(const FlagWhile&) = delete;
  FlagWhile& operator=(const FlagWhile&) = delete;

 private:
  bool& m_flag;
};

}  // namespace

TForm1::TForm1(Dialogs& dialogs, QWidget* parent) : QWidget(parent), m_dialogs(dialogs) {
  RegisterIcons();
  BuildControls();
  BindEvents();
  FormCreate();
}

TForm1::~TForm1() {
  // Nothing is shown while the window goes: errors of closing go nowhere.
  Server1.SetErrorReport(nullptr);
  Client1.SetErrorReport(nullptr);
  FormDestroy();
}

// --- The window --------------------------------------------------------------

void TForm1::BuildControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Vilkkula"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(519, 500);
  setFont(TimesNewRoman(16));
  QPalette text = palette();
  text.setColor(QPalette::WindowText, Qt::black);
  setPalette(text);
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) icon.addFile(QStringLiteral(":/icons/vilkkula-%1.png").arg(size));
  setWindowIcon(icon);
  setAcceptDrops(true);

  Place(GroupBox1, *this, "GroupBox1", {0, 0, 505, 297});
  GroupBox1.setTitle(QStringLiteral("Tiedoston lähetys"));
  PlaceButton(KytkeServerBtn, GroupBox1, "KytkeServerBtn", {8, 32, 75, 25}, QStringLiteral("Kytke"), true);
  PlaceLabel(Label2, GroupBox1, "Label2", {96, 40}, QStringLiteral("Portti:"));
  PlaceEdit(Edit1, GroupBox1, "Edit1", {144, 32, 121, 27}, QStringLiteral("2000"), 10);
  PlaceButton(KatkaiseServerBtn, GroupBox1, "KatkaiseServerBtn", {272, 32, 75, 25}, QStringLiteral("Katkaise"), false);
  PlaceLabel(Label8, GroupBox1, "Label8", {488, 16}, QStringLiteral("?"));
  Label8.setFont(TimesNewRoman(21));
  QPalette yellow = Label8.palette();
  yellow.setColor(QPalette::WindowText, Qt::yellow);
  Label8.setPalette(yellow);
  Label8.adjustSize();
  PlaceLabel(Label5, GroupBox1, "Label5", {8, 64}, kOffline);
  Place(Bevel1, GroupBox1, "Bevel1", {2, 80, 501, 10});
  PlaceFixedLabel(Label1, GroupBox1, "Label1", {8, 96, 489, 49}, kSendFileCaption);
  PlaceButton(EtsiBtn, GroupBox1, "EtsiBtn", {8, 152, 97, 25}, QStringLiteral("Etsi tiedosto"), true);
  PlaceFixedLabel(Label7, GroupBox1, "Label7", {152, 152, 345, 49}, kFileSizeCaption);
  PlaceButton(LahetaBtn, GroupBox1, "LahetaBtn", {8, 184, 121, 25}, QStringLiteral("Lähetä tiedosto"), false);
  PlaceLabel(Label9, GroupBox1, "Label9", {8, 224}, QStringLiteral("Tiedosto lähetetään normaalisti."));
  Place(ServerGauge, GroupBox1, "ServerGauge", {8, 264, 489, 20});
  ServerGauge.hide();

  Place(GroupBox2, *this, "GroupBox2", {0, 304, 505, 193});
  GroupBox2.setTitle(QStringLiteral("Tiedoston vastaanotto"));
  PlaceButton(KytkeClientBtn, GroupBox2, "KytkeClientBtn", {8, 32, 75, 25}, QStringLiteral("Kytke"), true);
  PlaceLabel(Label3, GroupBox2, "Label3", {96, 40}, QStringLiteral("Portti:"));
  PlaceEdit(Edit2, GroupBox2, "Edit2", {144, 32, 121, 27}, QStringLiteral("2000"), 10);
  PlaceButton(AvaaBtn, GroupBox2, "AvaaBtn", {416, 48, 75, 25}, QStringLiteral("Avaa"), false);
  PlaceLabel(Label4, GroupBox2, "Label4", {56, 72}, QStringLiteral("Serverin IP:"));
  PlaceEdit(Edit3, GroupBox2, "Edit3", {144, 64, 121, 27}, QString(), 30);
  PlaceButton(KatkaiseBtn, GroupBox2, "KatkaiseBtn", {280, 64, 75, 25}, QStringLiteral("Katkaise"), false);
  PlaceLabel(Label6, GroupBox2, "Label6", {8, 96}, kOffline);
  Place(Bevel2, GroupBox2, "Bevel2", {2, 112, 501, 10});
  Place(ClientGauge, GroupBox2, "ClientGauge", {8, 144, 489, 20});
  ClientGauge.hide();

  // Tab order: the sending half's controls, then the receiving half's.
  QWidget* const tabOrder[] = {&EtsiBtn,        &KytkeServerBtn, &Edit1,       &KatkaiseServerBtn, &LahetaBtn,
                               &KytkeClientBtn, &Edit2,          &KatkaiseBtn, &Edit3,             &AvaaBtn};
  for (size_t index = 1; index < std::size(tabOrder); ++index) setTabOrder(tabOrder[index - 1], tabOrder[index]);

  for (auto [dialog, name] : {std::pair{&OpenDialog1, "OpenDialog1"}, std::pair{&OpenDialog2, "OpenDialog2"},
                              std::pair{&SaveDialog1, "SaveDialog1"}}) {
    dialog->Name = QLatin1String(name);
    dialog->Filter = kFileFilter;
  }

  ServerGaugeTimer.setParent(this);
  ServerGaugeTimer.setObjectName(QStringLiteral("ServerGaugeTimer"));
  ServerGaugeTimer.setInterval(kGaugeIntervalMs);

  Server1.SetPort(kDefaultPort);
  Server1.SetAllowSameUserNames(false);
  Server1.SetSendPacketsImmediately(false);
  Client1.SetHost("127.0.0.1");
  Client1.SetPort(kDefaultPort);
  Client1.SetRoom("Room1");
  Client1.SetUserName("User1");
  Client1.SetSendPacketsImmediately(false);
  // With another Vilkkula program both halves go beyond the plain protocol;
  // a peer that knows only that sees nothing of it.
  Server1.SetExtensionCapabilities(kAllCapabilities);
  Client1.SetExtensionCapabilities(kAllCapabilities);
}

void TForm1::BindEvents() {
  const auto onClick = [this](QPushButton& button, void (TForm1::*handler)()) {
    connect(&button, &QPushButton::clicked, this, [this, handler] { Guarded([&] { (this->*handler)(); }); });
  };
  onClick(KytkeServerBtn, &TForm1::KytkeServerBtnClick);
  onClick(KatkaiseServerBtn, &TForm1::KatkaiseServerBtnClick);
  onClick(EtsiBtn, &TForm1::EtsiBtnClick);
  onClick(LahetaBtn, &TForm1::LahetaBtnClick);
  onClick(KytkeClientBtn, &TForm1::KytkeClientBtnClick);
  onClick(KatkaiseBtn, &TForm1::KatkaiseBtnClick);
  onClick(AvaaBtn, &TForm1::AvaaBtnClick);
  Label8.OnClick = [this] { Guarded([&] { Label8Click(); }); };
  connect(&ServerGaugeTimer, &QTimer::timeout, this, [this] { Guarded([&] { ServerGaugeTimerTimer(); }); });

  // Endpoint events run inside the endpoints' own guard, whose report is the
  // same error box: what a handler raises also ends the endpoint's handling.
  Server1.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) {
    FollowServer();
    // While a streamed transfer goes on or waits for its receiver's return,
    // broken connections are no news to the user: the receiver comes back
    // by itself. Nor is the count of them that the server reports later,
    // once the transfer may have ended.
    if (IsBrokenConnection(message)) {
      if (AwaitsReturns()) m_quietBreaks.setRemainingTime(2 * Server1.ReportInterval());
      if (AwaitsReturns() || !m_quietBreaks.hasExpired()) return;
    }
    ShowError(message);
  });
  Client1.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) {
    // An attempt to reconnect that fails is the next attempt's business.
    if (m_reconnection.Active()) return;
    ShowError(message);
    FollowClient();
  });

  // The server raises these with the connection as the sender.
  const auto connection = [](TCustomSimpleSocketm& sender) -> TSimpleTCPServerClient& {
    return static_cast<TSimpleTCPServerClient&>(sender);
  };
  Server1.OnClientAcceptStream = [this, connection](TCustomSimpleSocketm& sender) {
    Server1ClientAcceptStream(connection(sender));
  };
  Server1.OnClientDenyStream = [this, connection](TCustomSimpleSocketm& sender) {
    Server1ClientDenyStream(connection(sender));
  };
  Server1.OnClientDisconnected = [this](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
    Server1ClientDisconnected(client);
  };
  Server1.OnClientReceivedStream = [this](TSimpleTCPServerClient& client) { Server1ClientReceivedStream(client); };
  Server1.OnClientStopReceivingStream = [this](TSimpleTCPServerClient& client) {
    Server1ClientStopReceivingStream(client);
  };
  Server1.OnServerGetUserName = [this](TSimpleTCPServerClient&, bool&, const QByteArray&, const QByteArray&) {
    Server1ServerGetUserName();
  };
  Server1.OnUnknownPacketID = [this](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
    Server1UnknownPacketID(client, data, id);
  };

  Client1.OnConnected = [this](TCustomSimpleSocketm&) { Client1Connected(); };
  Client1.OnDisconnected = [this](TCustomSimpleSocketm&) { Client1Disconnected(); };
  Client1.OnServerAccept = [this](TCustomSimpleSocketm&) { Client1ServerAccept(); };
  Client1.OnNewStreamComing = [this](qint32 size, const QByteArray& info, bool& accept, qint32& packetSize) {
    Client1NewStreamComing(size, info, accept, packetSize);
  };
  Client1.OnPacketCome = [this](QBuffer& data, qint32) { Client1PacketCome(data); };
  Client1.OnServerReceivedStream = [this](TCustomSimpleSocketm&) { Client1ServerReceivedStream(); };
  Client1.OnServerStopSendingStream = [this](TCustomSimpleSocketm&) { Client1ServerStopSendingStream(); };
  Client1.OnStreamReceived = [this](qint64, const QByteArray&) { Client1StreamReceived(); };
  Client1.OnUnknownPacketID = [this](QBuffer& data, qint32 id) { Client1UnknownPacketID(data, id); };

  // Raised from within the client's handling of a packet, whose guard
  // reports what they raise.
  m_streamed.OnOffer = [this](const ExtOffer& offer) { StreamedOfferArrived(offer); };
  m_streamed.OnStarted = [this](qint64 offset, qint64 size) { StreamedDownloadStarted(offset, size); };
  m_streamed.OnData = [this](qint64) {
    m_dataSinceAttempt = true;
    ShowReceivedSoFar();
  };
  m_streamed.OnEnded = [this](vilkkula::Download::End end) { StreamedDownloadEnded(end); };
  m_reconnection.OnAttempt = [this](int attempt) { Guarded([&] { Reconnect(attempt); }); };
  m_reconnection.OnGaveUp = [this] { Guarded([&] { StopReconnecting(kNotResumable); }); };
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!std::exchange(m_placed, true)) PlaceAtScreenCentre();  // where it opens; the user may move it
}

void TForm1::PlaceAtScreenCentre() {
  const QScreen* const screen = this->screen();
  if (!screen) return;
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

template <class Handler>
void TForm1::Guarded(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowError(QString::fromUtf8(error.what()));
  } catch (...) {
    ShowError(QStringLiteral("Unknown error"));
  }
}

void TForm1::ShowError(const QString& message) noexcept {
  try {
    m_dialogs.Error(*this, message);
  } catch (...) {
    // The error box itself failed: nothing is left to tell the user with.
  }
}

bool TForm1::Execute(FileDialog& dialog, bool save) {
  const std::optional<QString> chosen = save ? m_dialogs.SaveFile(*this, dialog) : m_dialogs.OpenFile(*this, dialog);
  if (!chosen) return false;
  dialog.FileName = *chosen;
  return true;
}

// --- Start and end -----------------------------------------------------------

void TForm1::FormCreate() {
  FResumeOffset = 0;
  m_returnWait.setSingleShot(true);
  m_returnWait.setInterval(m_reconnection.Limit());
  connect(&m_returnWait, &QTimer::timeout, this, [this] {
    Guarded([&] {
      if (m_agreement.Stage == SendAgreement::Step::AwaitingReturn) EndSending(kReceiverLeft);
    });
  });
}

void TForm1::SetRetryTime(std::chrono::milliseconds time) {
  m_reconnection.SetLimit(time);
  m_returnWait.setInterval(time);
}

void TForm1::FormDestroy() {
  // Now, not once the event loop is back: the server it sends on goes.
  std::unique_ptr<Upload> last(m_upload.release());
  CloseSendFile();
  FReceiveFile.reset();
}

// --- The sending half --------------------------------------------------------

void TForm1::KytkeServerBtnClick() {
  Server1.SetPort(PortFromText(Edit1.text()));
  Server1.SetListen(true);
  if (!Server1.Listen()) return;
  KytkeServerBtn.setEnabled(false);
  Label5.SetCaption(QStringLiteral("Tiedoston lähetys - IP: ") + QString::fromLatin1(Server1.LocalIP()) +
                    QStringLiteral(" ,portti: ") + QString::number(Server1.Port()));
  KatkaiseServerBtn.setEnabled(true);
}

void TForm1::KatkaiseServerBtnClick() {
  KatkaiseServerBtn.setEnabled(false);
  KytkeServerBtn.setEnabled(true);
  Server1.DisconnectAll();
  Server1.SetListen(false);
  Label5.SetCaption(kOffline);
  // Whoever the file was offered or being sent to is gone.
  if (m_agreement.Stage != SendAgreement::Step::None) EndSending({});
}

void TForm1::EtsiBtnClick() {
  if (!Execute(OpenDialog1, false)) return;
  ChooseSendFile(OpenDialog1.FileName);
}

void TForm1::ChooseSendFile(const QString& path) {
  Label1.SetCaption(kSendFileCaption + path);
  CloseSendFile();
  // A file that cannot be opened is chosen all the same, without a word;
  // "Lähetä tiedosto" then does nothing. No size is shown that belongs to
  // the file chosen before.
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
    Label7.SetCaption(kFileSizeCaption);
    return;
  }
  FSendFile = std::move(file);
  Label7.SetCaption(kFileSizeCaption + FileSizeText(FSendFile->size()));
  Label9.SetCaption(QStringLiteral("Tiedosto lähetetään normaalisti."));
}

std::optional<qint32> TForm1::SendableSize(const QFile& file) {
  // The protocol announces sizes as signed 32-bit numbers: a larger one
  // would wrap, and the receiver would take a truncated file for whole.
  const qint64 size = file.size();
  if (size > std::numeric_limits<qint32>::max()) {
    m_dialogs.Message(*this, QStringLiteral("Tiedosto on liian suuri lähetettäväksi (enintään 2 Gt)."));
    return std::nullopt;
  }
  return qint32(size);
}

void TForm1::LahetaBtnClick() {
  if (Label1.text() == kSendFileCaption) {
    m_dialogs.Message(*this, QStringLiteral("Et ole määrittänyt lähetettävää tiedostoa!"));
    return;
  }
  if (!FSendFile || FSendFile->size() <= 0) return;
  TSimpleTCPServerClient& receiver = Server1.Clients(0);
  if (receiver.Agreed(kCapStreamed)) {
    OfferStreamed(receiver);
    return;
  }
  const std::optional<qint32> size = SendableSize(*FSendFile);
  if (!size) return;
  FSendFile->seek(0);
  const QByteArray name = WireFileName(OpenDialog1.FileName);
  Server1.OfferStream(receiver, *size, name);
  m_agreement = {SendAgreement::Step::Offered, &receiver, *size, 0, false, {}};
}

void TForm1::Label8Click() { m_dialogs.Message(*this, QStringLiteral("Vilkkula ") + QLatin1String(kFileVersion)); }

void TForm1::Server1ServerGetUserName() {
  // A streamed transfer keeps its buttons as they are while it waits for its
  // receiver's return.
  const bool streaming = m_agreement.Streamed && (m_agreement.Stage == SendAgreement::Step::Sending ||
                                                  m_agreement.Stage == SendAgreement::Step::AwaitingReturn);
  if (!streaming) LahetaBtn.setEnabled(true);
}

void TForm1::Server1ClientDisconnected(const TSimpleTCPServerClient& Client) {
  if (Server1.ClientCount() == 0) LahetaBtn.setEnabled(false);
  if (m_upload && m_upload->Connection() == &Client) {
    // Its end, if a transfer ran, decides what follows.
    m_upload->ConnectionLost();
    if (m_agreement.Stage == SendAgreement::Step::AwaitingReturn) return;
    DropUpload();
  }
  if (m_agreement.Stage != SendAgreement::Step::None && m_agreement.To == &Client) EndSending(kReceiverLeft);
}

void TForm1::CloseSendFile() {
  FSendFile.reset();
  m_served.reset();
  m_agreement = {};
}

bool TForm1::IsListed(const TSimpleTCPServerClient* Client) const {
  for (int index = 0; index < Server1.ClientCount(); ++index) {
    if (&Server1.Clients(index) == Client) return true;
  }
  return false;
}

bool TForm1::IsAgreed(const TSimpleTCPServerClient& Client, SendAgreement::Step Stage) const {
  return m_agreement.Stage == Stage && m_agreement.To == &Client && IsListed(&Client);
}

// Only the receiver the file was offered to, once, after the offer; any
// other acceptance changes nothing and says nothing.
void TForm1::Server1ClientAcceptStream(TSimpleTCPServerClient& Client) {
  if (IsAgreed(Client, SendAgreement::Step::Offered) && !m_agreement.Streamed) StartSending(Client);
}

void TForm1::StartSending(TSimpleTCPServerClient& Client) {
  if (!FSendFile || FSendFile->size() != m_agreement.Size) {
    // The receiver expects what was agreed: a file that has changed since
    // would leave it waiting for bytes that never come, or short of them.
    Server1.SendPacketToClient(Client, pidStopSending, 0, nullptr, true);
    EndSending(kFileChanged);
    return;
  }
  EtsiBtn.setEnabled(false);
  LahetaBtn.setEnabled(false);
  FSendFile->seek(m_agreement.Offset);
  m_agreement.Stage = SendAgreement::Step::Sending;
  // The count is what the receiver was told: the offered size, or the rest
  // after the resume offset.
  Server1.SendStream(Client, FSendFile.get(), m_agreement.Size - m_agreement.Offset);
  ServerGauge.show();
  ServerGaugeTimer.start();
}

void TForm1::EndSending(const QString& Why) {
  m_agreement = {};
  m_returnWait.stop();
  if (m_upload) {
    m_upload->Stop();
    DropUpload();
  }
  ServerGaugeTimer.stop();
  ServerGauge.hide();
  EtsiBtn.setEnabled(true);
  LahetaBtn.setEnabled(Server1.ClientCount() > 0);
  if (FSendFile) FSendFile->seek(0);  // ready to be sent again
  if (!Why.isEmpty()) m_dialogs.Message(*this, Why);
}

void TForm1::FollowServer() {
  const bool stopped = m_agreement.Stage == SendAgreement::Step::Sending && !m_agreement.Streamed &&
                       (!IsListed(m_agreement.To) || m_agreement.To->SendStream() != FSendFile.get());
  if (stopped || (!Server1.Listen() && m_agreement.Stage != SendAgreement::Step::None)) EndSending({});
}

void TForm1::ServerGaugeTimerTimer() {
  if (m_agreement.Streamed) {
    // Waiting for its return, the gauge keeps the value it had.
    if (m_upload && m_upload->Sending() && m_served) {
      ServerGauge.SetProgress(Percent(m_upload->Position(), m_served->Size));
    }
    return;
  }
  if (!FSendFile || FSendFile->pos() <= 0) return;
  ServerGauge.SetProgress(Percent(FSendFile->pos(), FSendFile->size()));
}

void TForm1::Server1ClientReceivedStream(const TSimpleTCPServerClient& Client) {
  // Only from the receiver the file is being sent to: a report from anyone
  // else is forged and changes nothing.
  if (!IsAgreed(Client, SendAgreement::Step::Sending)) return;
  // And only once all of it has gone; a report before that is not success,
  // but the transfer has ended all the same.
  if (!FSendFile || Client.SendStream() != FSendFile.get() || !Client.SentWholeStream()) {
    EndSending(kNotDone);
    return;
  }
  FResumeOffset = 0;
  EndSending(kSent);
}

void TForm1::Server1ClientStopReceivingStream(const TSimpleTCPServerClient& Client) {
  if (IsAgreed(Client, SendAgreement::Step::Sending) && !m_agreement.Streamed) EndSending(kReceiverStopped);
}

void TForm1::Server1ClientDenyStream(const TSimpleTCPServerClient& Client) {
  if (IsAgreed(Client, SendAgreement::Step::Offered) && !m_agreement.Streamed) EndSending(kReceiverDeclined);
}

void TForm1::Server1UnknownPacketID(TSimpleTCPServerClient& Client, const QBuffer& Data, qint32 ID) {
  if (ID == pidResumeRequest) {
    HandleResumeRequest(Client, Data.data());
  } else if (ID == pidResumeStart && IsAgreed(Client, SendAgreement::Step::ResumeAccepted)) {
    StartSending(Client);
  } else if (IsExtensionPacket(ID) && Client.Agreed(kCapStreamed)) {
    // A request may come on a connection that has no upload yet: the
    // receiver that comes back after a break.
    Upload* const upload =
        m_upload && m_upload->Connection() == &Client ? m_upload.get()
        : ID == pidExtRequest                         ? UploadFor(Client)
                                                      : nullptr;
    if (upload) upload->HandlePacket(ID, Data.data());
  }
}

void TForm1::HandleResumeRequest(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  // One request is put to the user at a time, and none while the file is
  // being sent: it would replace the file under the running transfer.
  if (m_resumeAsked || m_agreement.Stage == SendAgreement::Step::Sending) {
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
  const QString question = PeerText(Client.UserName()) + QStringLiteral(" haluaa jatkaa tiedoston ") +
                           PeerText(request->Name) +
                           QStringLiteral(" latausta. Haluatko etsiä tarvittavan tiedoston lähettämistä varten?");
  if (!m_dialogs.AskYesNo(*this, question)) {
    Server1.SendDataToClient(Client, pidResumeRefused, 0, nullptr);
    return;
  }
  if (!Execute(OpenDialog1, false)) return;
  if (!IsListed(&Client)) return;  // the receiver left while the user chose
  if (m_agreement.Stage == SendAgreement::Step::Sending) {
    // An earlier offer was accepted meanwhile, and its file is on its way.
    Server1.SendDataToClient(Client, pidResumeRefused, 0, nullptr);
    return;
  }

  CloseSendFile();
  auto file = std::make_unique<QFile>(OpenDialog1.FileName);
  if (!file->open(QIODevice::ReadOnly | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
    throw AppError(QStringLiteral("Cannot open file ") + OpenDialog1.FileName);
  }
  FSendFile = std::move(file);
  const std::optional<qint32> size = SendableSize(*FSendFile);
  if (size && *size > FResumeOffset) {
    FSendFile->seek(FResumeOffset);
    m_agreement = {SendAgreement::Step::ResumeAccepted, &Client, *size, FResumeOffset, false, {}};
    Server1.SendDataToClient(Client, pidResumeAccepted, sizeof(qint32), PayloadStream(EncodeResumeAccepted(*size)));
    Label1.SetCaption(kSendFileCaption + OpenDialog1.FileName);
    Label9.SetCaption(QStringLiteral("Tiedoston lataamista jatketaan."));
    return;
  }
  Server1.SendDataToClient(Client, pidResumeFileError, 0, nullptr);
  CloseSendFile();
  if (size) {
    m_dialogs.Message(*this, kWrongFileChosen);
  }
}

// --- The sending half with a Vilkkula receiver --------------------------------

std::shared_ptr<ServedFile> TForm1::ServedSendFile() {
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

void TForm1::OfferStreamed(TSimpleTCPServerClient& Client) {
  if (m_agreement.Stage == SendAgreement::Step::Offered && m_agreement.To != &Client) {
    // The offer made to another connection is withdrawn.
    m_agreement = {};
    DropUpload();
  }
  const std::shared_ptr<ServedFile> served = ServedSendFile();
  Upload* const upload = UploadFor(Client);
  if (!served || !upload) return;
  upload->Offer(served);
  m_agreement = {SendAgreement::Step::Offered, &Client, 0, 0, true, Client.UserName()};
}

Upload* TForm1::UploadFor(TSimpleTCPServerClient& Client) {
  if (m_upload && m_upload->Connection() == &Client) return m_upload.get();
  using Step = SendAgreement::Step;
  const bool held = m_resumeAsked || (m_upload && m_upload->Busy()) ||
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
    Guarded([&] { StreamedRequestArrived(*connection, request, answersOffer); });
  };
  m_upload->OnDeclined = [this] {
    if (m_agreement.Stage == SendAgreement::Step::Offered) EndSending(kReceiverDeclined);
  };
  m_upload->OnStarted = [this, connection](qint64) { StreamedUploadStarted(*connection); };
  m_upload->OnEnded = [this](Upload::End end) { StreamedUploadEnded(end); };
  return m_upload.get();
}

void TForm1::DropUpload() {
  if (!m_upload) return;
  // It sends nothing more and checks no prefix; a running transfer has
  // been stopped before.
  if (!m_upload->Sending()) m_upload->ConnectionLost();
  m_upload.reset();
}

void TForm1::StreamedRequestArrived(TSimpleTCPServerClient& Client, const ExtRequest& Request, bool AnswersOffer) {
  using Step = SendAgreement::Step;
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
  // The prefix check still decides.
  if (m_agreement.Stage == Step::AwaitingReturn && m_served && Request.Name == m_served->Name &&
      Client.UserName() == m_agreement.UserName) {
    m_returnWait.stop();
    m_agreement.To = &Client;
    StartStreamedUpload(Client, Request, false);
    return;
  }
  if (m_agreement.Stage == Step::Sending) {
    m_upload->Refuse(RefuseReason::Busy);
    return;
  }
  AskStreamedResume(Client, Request);
}

void TForm1::AskStreamedResume(TSimpleTCPServerClient& Client, const ExtRequest& Request) {
  const QPointer<Upload> upload = m_upload.get();
  const FlagWhile asking(m_resumeAsked);
  const QString question = PeerText(Client.UserName()) + QStringLiteral(" haluaa jatkaa tiedoston ") +
                           PeerText(Request.Name) +
                           QStringLiteral(" latausta. Haluatko etsiä tarvittavan tiedoston lähettämistä varten?");
  if (!m_dialogs.AskYesNo(*this, question)) {
    if (upload) upload->Refuse(RefuseReason::Declined);
    return;
  }
  if (!Execute(OpenDialog1, false)) {
    if (upload) upload->Refuse(RefuseReason::Declined);
    return;
  }
  // The receiver left while the user chose, or an offer was accepted
  // meanwhile and its file is on its way.
  if (!upload || upload->Connection() != &Client) return;
  if (m_agreement.Stage == SendAgreement::Step::AwaitingReturn) {
    // The user serves this request instead of waiting any longer.
    m_returnWait.stop();
    m_agreement = {};
  }
  if (m_agreement.Stage != SendAgreement::Step::None) {
    upload->Refuse(RefuseReason::Busy);
    return;
  }
  CloseSendFile();
  auto file = std::make_unique<QFile>(OpenDialog1.FileName);
  if (!file->open(QIODevice::ReadOnly | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
    upload->Refuse(RefuseReason::Unreadable);
    throw AppError(QStringLiteral("Cannot open file ") + OpenDialog1.FileName);
  }
  FSendFile = std::move(file);
  if (!ServedSendFile()) {
    upload->Refuse(RefuseReason::Unreadable);
    return;
  }
  // The request names the file as the receiver has it; the user's choice
  // is what is served under that name, once its first bytes match.
  m_served->Name = Request.Name;
  m_agreement = {SendAgreement::Step::Offered, &Client, 0, 0, true, Client.UserName()};
  StartStreamedUpload(Client, Request, true);
}

void TForm1::StartStreamedUpload(TSimpleTCPServerClient& Client, const ExtRequest& Request, bool ChosenNow) {
  const QPointer<Upload> upload = m_upload.get();
  const std::shared_ptr<ServedFile> served = m_served;
  const auto checked = [this, upload, served, Request, ChosenNow, &Client](std::optional<Sha256> prefix,
                                                                             RefuseReason why) {
    Guarded([&] {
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
          Label1.SetCaption(kSendFileCaption + FSendFile->fileName());
          Label9.SetCaption(QStringLiteral("Tiedoston lataamista jatketaan."));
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
  upload->CheckPrefix(Request, served, checked);
}

void TForm1::StreamedUploadStarted(TSimpleTCPServerClient& Client) {
  m_agreement.Stage = SendAgreement::Step::Sending;
  m_agreement.To = &Client;
  EtsiBtn.setEnabled(false);
  LahetaBtn.setEnabled(false);
  ServerGauge.show();
  ServerGaugeTimer.start();
}

bool TForm1::AwaitsReturns() const {
  using Step = SendAgreement::Step;
  return m_agreement.Streamed && (m_agreement.Stage == Step::Sending || m_agreement.Stage == Step::AwaitingReturn) &&
         m_returnWait.interval() > 0;
}

bool TForm1::ReceiverReturns() const {
  return m_agreement.Stage == SendAgreement::Step::Sending && AwaitsReturns() && m_agreement.To &&
         m_agreement.To->Agreed(kCapAutoResume);
}

void TForm1::StreamedUploadEnded(Upload::End End) {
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
      EndSending(kReceiverStopped);
      return;
    case Upload::End::ReadFailed:
      EndSending(kCannotRead);
      return;
    case Upload::End::StoppedHere:
      return;  // whoever stopped it says why
    case Upload::End::ConnectionLost: {
      // Raised from the disconnect of that connection, which is still there.
      if (!ReceiverReturns()) {
        EndSending(kReceiverLeft);
        return;
      }
      // The receiver comes back by itself: the half stays as it is, sending,
      // until it does or the time is up.
      m_agreement.Stage = SendAgreement::Step::AwaitingReturn;
      m_agreement.To = nullptr;
      m_returnWait.start();
      return;
    }
  }
}

// --- The receiving half ------------------------------------------------------

void TForm1::KytkeClientBtnClick() {
  Client1.SetPort(PortFromText(Edit2.text()));
  Client1.SetHost(ToWindows1252(Edit3.text()));
  Client1.SetConnected(true);
}

void TForm1::Client1Connected() {
  KytkeClientBtn.setEnabled(false);
  KatkaiseBtn.setEnabled(true);
  // While reconnecting, the status line keeps saying so until data flows.
  if (m_reconnection.Active()) return;
  ShowConnectedStatus();
  AvaaBtn.setEnabled(true);
}

void TForm1::KatkaiseBtnClick() {
  // Whatever closes the connection now, nothing reconnects by itself: a
  // download broken off here stays so.
  m_resumesByItself = false;
  const bool reconnecting = m_reconnection.Active();
  if (reconnecting) {
    m_reconnection.Cancel();
    m_download = DownloadState::Running;
  }
  KatkaiseBtn.setEnabled(false);
  KytkeClientBtn.setEnabled(true);
  ++m_connection;
  // An attempt still connecting is given up too.
  if (Client1.Connected() || (reconnecting && Client1.ConnectRequested())) Client1.SetConnected(false);
  ClientGauge.hide();
  Label6.SetCaption(kOffline);
  // A download broken off here is what "Avaa" exists for.
  AvaaBtn.show();
  if (m_download == DownloadState::Running) {
    EndDownload(kConnectionLost);
  } else {
    m_download = DownloadState::None;  // nothing more comes over this connection
  }
}

bool TForm1::IsFileBeingSent(const QString& path) const { return FSendFile && IsSameFile(FSendFile->handle(), path); }

void TForm1::Client1NewStreamComing(qint32 StreamSize, const QByteArray& DataInfo, bool& Accept, qint32& PacketSize) {
  // One offer at a time is put to the user; one that comes meanwhile is
  // refused.
  if (m_offerOpen) return;
  const FlagWhile asking(m_offerOpen);
  const quint32 connection = m_connection;
  m_dialogs.Message(*this, QStringLiteral("Uusi tiedosto ladattavana:  Koko:") + SizeToText(StreamSize) +
                               QStringLiteral("\r Nimi:") + PeerText(DataInfo) +
                               QStringLiteral(". Minne tallennetaan?"));
  // An offer whose connection went while its box or dialog was open has
  // nobody left to send the file.
  if (connection != m_connection) return;
  SaveDialog1.FileName = SafeFileName(FromWindows1252(DataInfo));
  SaveDialog1.DefaultExt = Extension(SaveDialog1.FileName);
  if (!Execute(SaveDialog1, true) || connection != m_connection) return;
  const QString path = SaveDialog1.FileName;
  if (IsFileBeingSent(path)) {
    m_dialogs.Message(*this, OntoFileBeingSent(path));
    return;
  }

  FReceiveFile.reset();
  m_download = DownloadState::None;
  FExpectedSize = StreamSize;
  AvaaBtn.hide();
  // Emptied only once no other download writes it.
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
    throw AppError(QStringLiteral("Cannot create file ") + path);
  }
  if (!LockForDownload(file->handle())) {
    AvaaBtn.show();
    m_dialogs.Message(*this, WrittenByAnotherDownload(path));
    return;
  }
  if (file->size() > 0 && !file->resize(0)) throw AppError(QStringLiteral("Cannot create file ") + path);
  FReceiveFile = std::move(file);
  Accept = true;
  PacketSize = kReceivePacketSize;
  ClientGauge.show();
  StartDownload();
}

void TForm1::StartDownload() {
  m_download = DownloadState::Running;
  // Another file chosen now would take the rest of this one.
  AvaaBtn.setEnabled(false);
}

void TForm1::EndDownload(const QString& Why) {
  m_download = DownloadState::None;
  ClientGauge.hide();
  AvaaBtn.show();
  AvaaBtn.setEnabled(true);
  QString text = Why;
  if (FReceiveFile) {
    text += QStringLiteral(" Tiedostossa %1 on %2 / %3.")
                .arg(QFileInfo(FReceiveFile->fileName()).fileName(), FileSizeText(FReceiveFile->size()),
                     FileSizeText(FExpectedSize));
  }
  m_dialogs.Message(*this, text + QStringLiteral(" Voit jatkaa latausta painamalla \"Avaa\"."));
}

void TForm1::RefuseData() {
  // Not an answer the sender hopes for: neither more data nor completion.
  Client1.StopReceiving();
  if (m_download == DownloadState::Running) {
    m_download = DownloadState::FileFailed;  // the download has no file left to write
    throw AppError(QStringLiteral("Ladattavaa tiedostoa ei ole avattu."));
  }
  throw AppError(kUnagreedData);
}

void TForm1::FollowClient() {
  if (m_download == DownloadState::FileFailed) EndDownload(kStoppedHere);
}

void TForm1::Client1PacketCome(const QBuffer& Data) {
  if (m_download != DownloadState::Running || !FReceiveFile) RefuseData();
  const QByteArray& payload = Data.data();
  if (FReceiveFile->write(payload.constData(), payload.size()) != payload.size()) {
    m_download = DownloadState::FileFailed;
    Client1.StopReceiving();
    throw AppError(QStringLiteral("Stream write error"));
  }
  // Every write goes to the end, so the position is the file's size, known
  // without asking the system once per packet.
  const qint64 size = FReceiveFile->pos();
  if (size < FExpectedSize) ClientGauge.SetProgress(Percent(size, FExpectedSize));
}

void TForm1::Client1StreamReceived() {
  m_download = DownloadState::None;
  AvaaBtn.show();
  AvaaBtn.setEnabled(true);
  ClientGauge.hide();
  FReceiveFile.reset();
}

void TForm1::Client1ServerStopSendingStream() {
  AvaaBtn.show();
  if (m_download == DownloadState::Running) EndDownload(kSenderStopped);
}

void TForm1::Client1ServerReceivedStream() {
  // This side sends no stream: such a report closes no file that a
  // download or a resume still needs.
  if (m_download != DownloadState::None) return;
  ClientGauge.hide();
  FReceiveFile.reset();
}

void TForm1::AvaaBtnClick() {
  m_dialogs.Message(*this, QStringLiteral("Jos tiedoston siirto ei onnistunut, voit avata jo saamasi tiedostodatan ja "
                                          "pyytää serveriltä tiedoston lataamisen jatkamista.Huomaa, että serverin "
                                          "pitää tunnistaa tiedostosi nimi ennen lataamista ja että tiedosto EI saa "
                                          "olla kokonaan latautunut."));
  if (!Execute(OpenDialog2, false)) return;
  const QString path = OpenDialog2.FileName;
  FReceiveFile.reset();
  m_download = DownloadState::None;
  if (IsFileBeingSent(path)) {
    m_dialogs.Message(*this, OntoFileBeingSent(path));
    return;
  }
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
    throw AppError(QStringLiteral("Cannot open file ") + path);
  }
  if (!LockForDownload(file->handle())) {
    m_dialogs.Message(*this, WrittenByAnotherDownload(path));
    return;
  }
  if (SenderIsVilkkula()) {
    // The request carries the hash of what the file holds: read off the
    // event loop, for a large file takes a while.
    const qint64 have = file->size();
    file->seek(have);
    FReceiveFile = std::move(file);
    m_download = DownloadState::ResumeAsked;
    m_downloadName = WireFileName(path);
    auto reader = std::make_unique<QFile>(path);
    if (!reader->open(QIODevice::ReadOnly)) throw AppError(QStringLiteral("Cannot open file ") + path);
    const quint32 connection = m_connection;
    m_partialHash = PrefixHash::Start(std::move(reader), {}, have, HashCheckpoints::kFirstInterval,
                                      [this, connection, path](PrefixHash::Result result) {
                                        m_partialHash.reset();
                                        Guarded([&] {
                                          if (connection != m_connection || m_download != DownloadState::ResumeAsked) {
                                            return;
                                          }
                                          if (!result.State) throw AppError(QStringLiteral("Cannot open file ") + path);
                                          RequestStreamedResume(m_downloadName, std::move(*result.State));
                                        });
                                      });
    return;
  }
  const std::optional<qint32> partialLength = SendableSize(*file);
  if (!partialLength) return;
  file->seek(*partialLength);
  FReceiveFile = std::move(file);
  m_download = DownloadState::ResumeAsked;

  const QByteArray payload = EncodeResumeRequest({*partialLength, WireFileName(path)});
  Client1.SendDataToServer(pidResumeRequest, qint32(payload.size()), PayloadStream(payload));
}

void TForm1::Client1UnknownPacketID(const QBuffer& Data, qint32 ID) {
  if (IsExtensionPacket(ID) && SenderIsVilkkula()) {
    m_streamed.HandlePacket(ID, Data.data());
    return;
  }
  // Only the first answer to this half's own request means anything.
  if (m_download != DownloadState::ResumeAsked) return;
  switch (ID) {
    case pidResumeFileError:
      m_download = DownloadState::None;
      m_dialogs.Message(*this, QStringLiteral("Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei "
                                              "tunnista tiedostoa."));
      break;
    case pidResumeAccepted:
      m_download = DownloadState::None;
      HandleResumeAccepted(Data.data());
      break;
    case pidResumeRefused:
      m_download = DownloadState::None;
      m_dialogs.Message(*this, QStringLiteral("Serveri ei suostu jatkamaan tiedoston lataamista."));
      break;
    default:
      break;
  }
}

void TForm1::HandleResumeAccepted(const QByteArray& Payload) {
  const std::optional<qint32> totalSize = AcceptedSize(Payload);
  // Only an answer that fits the partial file open here continues it;
  // anything else would append the wrong bytes to it.
  if (!totalSize || !FReceiveFile || *totalSize <= FReceiveFile->size()) {
    m_dialogs.Message(*this, QStringLiteral("Serverin vastaus oli virheellinen; lataamista ei jatketa."));
    return;
  }
  FExpectedSize = *totalSize;
  ClientGauge.show();
  const quint32 connection = m_connection;
  const QFile* const partial = FReceiveFile.get();
  m_dialogs.Message(*this, kResumeAccepted);
  // While the box was open the connection may have gone, or another
  // download taken the half: then this one does not start.
  if (connection != m_connection || FReceiveFile.get() != partial || m_download != DownloadState::None) return;
  // pidResumeStart first: once the client is receiving, it would be held
  // back until the very transfer it starts had ended.
  Client1.SendDataToServer(pidResumeStart, 0, nullptr);
  Client1.PrepareToReceive(qint32(FExpectedSize - FReceiveFile->size()));
  StartDownload();
}

// --- The receiving half with a Vilkkula sender -------------------------------

void TForm1::StreamedOfferArrived(const ExtOffer& Offer) {
  // One offer at a time is put to the user; one that comes meanwhile, or
  // while a download runs, is declined.
  if (m_offerOpen || m_download != DownloadState::None) {
    m_streamed.Decline();
    return;
  }
  const FlagWhile asking(m_offerOpen);
  const quint32 connection = m_connection;
  m_dialogs.Message(*this, QStringLiteral("Uusi tiedosto ladattavana:  Koko:") + FileSizeText(Offer.Size) +
                               QStringLiteral("\r Nimi:") + PeerText(Offer.Name) +
                               QStringLiteral(". Minne tallennetaan?"));
  if (connection != m_connection) return;
  SaveDialog1.FileName = SafeFileName(FromWindows1252(Offer.Name));
  SaveDialog1.DefaultExt = Extension(SaveDialog1.FileName);
  const bool chosen = Execute(SaveDialog1, true);
  if (connection != m_connection) return;
  if (!chosen || m_download != DownloadState::None) {
    m_streamed.Decline();
    return;
  }
  const QString path = SaveDialog1.FileName;
  if (IsFileBeingSent(path)) {
    m_streamed.Decline();
    m_dialogs.Message(*this, OntoFileBeingSent(path));
    return;
  }

  FReceiveFile.reset();
  FExpectedSize = Offer.Size;
  AvaaBtn.hide();
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
    m_streamed.Decline();  // the sender is told, rather than left waiting
    AvaaBtn.show();
    throw AppError(QStringLiteral("Cannot create file ") + path);
  }
  if (!LockForDownload(file->handle())) {
    m_streamed.Decline();
    AvaaBtn.show();
    m_dialogs.Message(*this, WrittenByAnotherDownload(path));
    return;
  }
  if (file->size() > 0 && !file->resize(0)) {
    m_streamed.Decline();
    AvaaBtn.show();
    throw AppError(QStringLiteral("Cannot create file ") + path);
  }
  FReceiveFile = std::move(file);
  m_downloadName = Offer.Name;
  m_resumesByItself = Client1.Agreed(kCapAutoResume);
  m_streamed.Request(Offer.Name, Sha256(), ReceiveFileWriter());
  ClientGauge.SetProgress(0);
  ClientGauge.show();
  StartDownload();
}

void TForm1::RequestStreamedResume(const QByteArray& Name, Sha256 Prefix) {
  m_resumesByItself = Client1.Agreed(kCapAutoResume);
  m_streamed.Request(Name, std::move(Prefix), ReceiveFileWriter());
}

vilkkula::Download::Writer TForm1::ReceiveFileWriter() {
  return [this](const QByteArray& bytes) -> QString {
    if (!FReceiveFile) return QStringLiteral("Ladattavaa tiedostoa ei ole avattu.");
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

void TForm1::StreamedDownloadStarted(qint64 Offset, qint64 Size) {
  FExpectedSize = Size;
  // The answer to "Avaa" is told as the plain one is; a resume after a
  // break goes on without a word.
  const bool answersAvaa = m_download == DownloadState::ResumeAsked && Offset > 0 && !m_reconnection.Active();
  if (m_reconnection.Active()) {
    m_reconnection.Recovered();
    ShowConnectedStatus();
  }
  ClientGauge.show();
  ShowReceivedSoFar();
  StartDownload();
  if (answersAvaa) {
    // Once the packet's handling is over: the box's event loop goes on
    // receiving the stream.
    QTimer::singleShot(0, this, [this] { m_dialogs.Message(*this, kResumeAccepted); });
  }
}

void TForm1::ShowReceivedSoFar() {
  // Every write goes to the end: the position is the file's size.
  const qint64 size = FReceiveFile ? FReceiveFile->pos() : 0;
  if (size < FExpectedSize) ClientGauge.SetProgress(Percent(size, FExpectedSize));
}

void TForm1::StreamedDownloadEnded(vilkkula::Download::End End) {
  using End_ = vilkkula::Download::End;
  const QString name = FReceiveFile ? QFileInfo(FReceiveFile->fileName()).fileName() : QString();
  switch (End) {
    case End_::Verified:
    case End_::Complete:
      Client1StreamReceived();
      return;
    case End_::Mismatch:
      m_download = DownloadState::None;
      ClientGauge.hide();
      AvaaBtn.show();
      AvaaBtn.setEnabled(true);
      FReceiveFile.reset();
      ShowError(kDamaged.arg(name));
      return;
    case End_::Refused: {
      if (m_streamed.Refusal() == RefuseReason::Changed && m_streamed.Have() == 0) {
        // A new download: the sender's file is no longer what it offered.
        m_download = DownloadState::Running;
        EndDownload(kSenderStopped);
        return;
      }
      // As after the plain refusals: the partial file stays open.
      m_download = DownloadState::None;
      ClientGauge.hide();
      switch (m_streamed.Refusal()) {
        case RefuseReason::Changed:
          m_dialogs.Message(*this, QStringLiteral("Lähettäjän tiedosto %1 on muuttunut sen jälkeen, kun lataus "
                                                  "katkesi, joten latausta ei voi jatkaa. Lataa tiedosto alusta.")
                                       .arg(PeerText(m_downloadName)));
          return;
        case RefuseReason::Declined:
          m_dialogs.Message(*this, kResumeRefused);
          return;
        case RefuseReason::Busy:
          m_dialogs.Message(*this, QStringLiteral("Serveri lähettää jo tiedostoa; yritä jatkamista myöhemmin."));
          return;
        default:
          m_dialogs.Message(*this, kResumeFileError);
          return;
      }
    }
    case End_::WriteFailed:
      m_download = DownloadState::FileFailed;
      ShowError(m_streamed.Detail());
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

void TForm1::Client1Disconnected() {
  const bool wasStreaming = m_streamed.Running();
  if (wasStreaming) m_streamed.ConnectionLost();
  if (m_reconnection.Active()) {
    // An attempt that failed, or a connection that broke again.
    m_reconnection.Broken(std::exchange(m_dataSinceAttempt, false));
    return;
  }
  if (wasStreaming && m_resumesByItself && m_reconnection.Enabled()) {
    StartReconnecting();
    return;
  }
  KatkaiseBtnClick();
}

void TForm1::StartReconnecting() {
  ++m_connection;  // answers asked on the broken connection are void
  // The gauge keeps its value and the file stays open; "Katkaise" ends the
  // attempts.
  KytkeClientBtn.setEnabled(false);
  KatkaiseBtn.setEnabled(true);
  AvaaBtn.setEnabled(false);
  m_reconnection.Broken(std::exchange(m_dataSinceAttempt, false));
  Label6.SetCaption(kReconnecting.arg(1));
}

void TForm1::Reconnect(int Attempt) {
  Label6.SetCaption(kReconnecting.arg(Attempt));
  Client1.SetConnected(true);  // to the same host and port
}

void TForm1::Client1ServerAccept() {
  if (!m_reconnection.Active()) return;
  if (!Client1.Agreed(kCapStreamed | kCapAutoResume) || !FReceiveFile) {
    // What answers now is not a sender that resumes by itself.
    StopReconnecting(kNotResumable);
    return;
  }
  m_resumesByItself = true;
  m_streamed.Request(m_downloadName, m_streamed.Hash(), ReceiveFileWriter());
}

void TForm1::StopReconnecting(const QString& Why) {
  m_reconnection.Cancel();
  m_resumesByItself = false;
  m_download = DownloadState::None;  // told below, with its own reason
  if (Client1.ConnectRequested()) {
    Client1.SetConnected(false);  // its disconnect puts the half offline
  } else {
    KatkaiseBtnClick();
  }
  m_download = DownloadState::Running;
  EndDownload(Why);
}

void TForm1::ShowConnectedStatus() {
  Label6.SetCaption(QStringLiteral("Tiedoston vastaanotto - Serverin IP: ") + FromWindows1252(Client1.Host()) +
                    QStringLiteral(" ,portti: ") + QString::number(Client1.Port()));
}

// --- Dropping a file ---------------------------------------------------------

namespace {

// The one local file that a drop carries, or an empty text.
QString DroppedFile(const QMimeData* data) {
  if (!data || !data->hasUrls() || data->urls().size() != 1) return {};
  const QUrl url = data->urls().constFirst();
  if (!url.isLocalFile() || QFileInfo(url.toLocalFile()).isDir()) return {};
  return url.toLocalFile();
}

}  // namespace

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (EtsiBtn.isEnabled() && !DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QString path = DroppedFile(event->mimeData());
  if (!EtsiBtn.isEnabled() || path.isEmpty()) return;
  event->acceptProposedAction();
  Guarded([&] {
    OpenDialog1.FileName = path;
    ChooseSendFile(path);
  });
}

}  // namespace vilkkula
