#include "MainWindow.h"

#include "AppError.h"
#include "ComponentError.h"
#include "FileUnit.h"
#include "IntegerText.h"
#include "PeerText.h"
#include "ResumePackets.h"
#include "Version.h"
#include "Windows1252.h"

#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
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
  const TErrorReport report = [this](TCustomSimpleSocketm&, const QString& message) { ShowError(message); };
  Server1.SetErrorReport(report);
  Client1.SetErrorReport(report);

  Server1.OnClientAcceptStream = [this](TCustomSimpleSocketm&) { Server1ClientAcceptStream(); };
  Server1.OnClientDisconnected = [this](TSimpleTCPServerm&, TSimpleTCPServerClient&) { Server1ClientDisconnected(); };
  Server1.OnClientReceivedStream = [this](TSimpleTCPServerClient& client) { Server1ClientReceivedStream(client); };
  Server1.OnServerGetUserName = [this](TSimpleTCPServerClient&, bool&, const QByteArray&, const QByteArray&) {
    Server1ServerGetUserName();
  };
  Server1.OnUnknownPacketID = [this](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
    Server1UnknownPacketID(client, data, id);
  };

  Client1.OnConnected = [this](TCustomSimpleSocketm&) { Client1Connected(); };
  Client1.OnDisconnected = [this](TCustomSimpleSocketm&) { KatkaiseBtnClick(); };
  Client1.OnNewStreamComing = [this](qint32 size, const QByteArray& info, bool& accept, qint32& packetSize) {
    Client1NewStreamComing(size, info, accept, packetSize);
  };
  Client1.OnPacketCome = [this](QBuffer& data, qint32) { Client1PacketCome(data); };
  Client1.OnServerReceivedStream = [this](TCustomSimpleSocketm&) { Client1ServerReceivedStream(); };
  Client1.OnServerStopSendingStream = [this](TCustomSimpleSocketm&) { Client1ServerStopSendingStream(); };
  Client1.OnStreamReceived = [this](qint64, const QByteArray&) { Client1StreamReceived(); };
  Client1.OnUnknownPacketID = [this](QBuffer& data, qint32 id) { Client1UnknownPacketID(data, id); };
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

void TForm1::FormCreate() { FResumeOffset = 0; }

void TForm1::FormDestroy() {
  FSendFile.reset();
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
}

void TForm1::EtsiBtnClick() {
  if (!Execute(OpenDialog1, false)) return;
  ChooseSendFile(OpenDialog1.FileName);
}

void TForm1::ChooseSendFile(const QString& path) {
  Label1.SetCaption(kSendFileCaption + path);
  FSendFile.reset();
  // A file that cannot be opened is chosen all the same, without a word;
  // "Lähetä tiedosto" then does nothing.
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly | QIODevice::ExistingOnly | QIODevice::Unbuffered)) return;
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
  const std::optional<qint32> size = SendableSize(*FSendFile);
  if (!size) return;
  FSendFile->seek(0);
  const QByteArray name = WireFileName(OpenDialog1.FileName);
  Server1.OfferStream(Server1.Clients(0), *size, name);
}

void TForm1::Label8Click() { m_dialogs.Message(*this, QStringLiteral("Vilkkula ") + QLatin1String(kFileVersion)); }

void TForm1::Server1ServerGetUserName() { LahetaBtn.setEnabled(true); }

void TForm1::Server1ClientDisconnected() {
  if (Server1.ClientCount() == 0) LahetaBtn.setEnabled(false);
}

void TForm1::Server1ClientAcceptStream() {
  if (!FSendFile) {
    // The file offered has been closed since, by a resume refused for a wrong
    // file: there is nothing to send.
    m_dialogs.Message(*this, QStringLiteral("Lähetettävää tiedostoa ei ole avattu."));
    return;
  }
  const std::optional<qint32> size = SendableSize(*FSendFile);
  if (!size) return;
  EtsiBtn.setEnabled(false);
  LahetaBtn.setEnabled(false);
  Server1.SendStream(Server1.Clients(0), FSendFile.get(), *size);
  ServerGauge.show();
  ServerGaugeTimer.start();
}

void TForm1::ServerGaugeTimerTimer() {
  if (!FSendFile || FSendFile->pos() <= 0) return;
  ServerGauge.SetProgress(Percent(FSendFile->pos(), FSendFile->size()));
}

void TForm1::Server1ClientReceivedStream(const TSimpleTCPServerClient& Client) {
  // Only the receiver that this file was being sent to, and only once all of
  // it has gone, can have received it; any other claim is not success.
  const bool delivered = Server1.ClientCount() > 0 && &Server1.Clients(0) == &Client && FSendFile &&
                         Client.SendStream() == FSendFile.get() && Client.SentWholeStream();
  if (!delivered) {
    m_dialogs.Message(*this, QStringLiteral("Tiedoston lähetys ei ole valmis; vastaanottajan ilmoitus ohitettiin."));
    return;
  }
  if (Server1.ClientCount() >= 1) LahetaBtn.setEnabled(true);
  EtsiBtn.setEnabled(true);
  ServerGaugeTimer.stop();
  ServerGauge.hide();
  FResumeOffset = 0;
  FSendFile->seek(0);
  m_dialogs.Message(*this, QStringLiteral("Tiedosto lähetetty onnistuneesti!"));
}

void TForm1::Server1UnknownPacketID(TSimpleTCPServerClient& Client, const QBuffer& Data, qint32 ID) {
  if (ID == pidResumeRequest) {
    HandleResumeRequest(Client, Data.data());
  } else if (ID == pidResumeStart) {
    Server1ClientAcceptStream();
  }
}

void TForm1::HandleResumeRequest(TSimpleTCPServerClient& Client, const QByteArray& Payload) {
  const std::optional<ResumeRequest> request = WellFormedRequest(Payload);
  if (!request) {
    Server1.SendDataToClient(Client, pidResumeFileError, 0, nullptr);
    return;
  }
  FResumeOffset = request->PartialLength;
  const QString question = PeerText(Client.UserName()) + QStringLiteral(" haluaa jatkaa tiedoston ") +
                           PeerText(request->Name) +
                           QStringLiteral(" latausta. Haluatko etsiä tarvittavan tiedoston lähettämistä varten?");
  if (!m_dialogs.AskYesNo(*this, question)) {
    Server1.SendDataToClient(Client, pidResumeRefused, 0, nullptr);
    return;
  }
  if (!Execute(OpenDialog1, false)) return;

  FSendFile.reset();
  auto file = std::make_unique<QFile>(OpenDialog1.FileName);
  if (!file->open(QIODevice::ReadOnly | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
    throw AppError(QStringLiteral("Cannot open file ") + OpenDialog1.FileName);
  }
  FSendFile = std::move(file);
  const std::optional<qint32> size = SendableSize(*FSendFile);
  if (size && *size > FResumeOffset) {
    FSendFile->seek(FResumeOffset);
    Server1.SendDataToClient(Client, pidResumeAccepted, sizeof(qint32), PayloadStream(EncodeResumeAccepted(*size)));
    Label1.SetCaption(kSendFileCaption + OpenDialog1.FileName);
    Label9.SetCaption(QStringLiteral("Tiedoston lataamista jatketaan."));
    return;
  }
  Server1.SendDataToClient(Client, pidResumeFileError, 0, nullptr);
  FSendFile.reset();
  if (size) {
    m_dialogs.Message(*this, QStringLiteral("Tiedosto on joko jo ladattu tai valitsit väärän tiedoston. "
                                            "Lataamisen jatkaminen peruutetaan."));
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
  Label6.SetCaption(QStringLiteral("Tiedoston vastaanotto - Serverin IP: ") + FromWindows1252(Client1.Host()) +
                    QStringLiteral(" ,portti: ") + QString::number(Client1.Port()));
  KatkaiseBtn.setEnabled(true);
  AvaaBtn.setEnabled(true);
}

void TForm1::KatkaiseBtnClick() {
  KatkaiseBtn.setEnabled(false);
  KytkeClientBtn.setEnabled(true);
  if (Client1.Connected()) Client1.SetConnected(false);
  ClientGauge.hide();
  Label6.SetCaption(kOffline);
  // A download broken off here is what "Avaa" exists for.
  AvaaBtn.show();
}

void TForm1::Client1NewStreamComing(qint32 StreamSize, const QByteArray& DataInfo, bool& Accept, qint32& PacketSize) {
  m_dialogs.Message(*this, QStringLiteral("Uusi tiedosto ladattavana:  Koko:") + SizeToText(StreamSize) +
                               QStringLiteral("\r Nimi:") + PeerText(DataInfo) +
                               QStringLiteral(". Minne tallennetaan?"));
  SaveDialog1.FileName = SafeFileName(FromWindows1252(DataInfo));
  SaveDialog1.DefaultExt = Extension(SaveDialog1.FileName);
  if (!Execute(SaveDialog1, true)) return;

  FReceiveFile.reset();
  FExpectedSize = StreamSize;
  AvaaBtn.hide();
  auto file = std::make_unique<QFile>(SaveDialog1.FileName);
  if (!file->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered)) {
    throw AppError(QStringLiteral("Cannot create file ") + SaveDialog1.FileName);
  }
  FReceiveFile = std::move(file);
  Accept = true;
  PacketSize = kReceivePacketSize;
  ClientGauge.show();
}

void TForm1::Client1PacketCome(const QBuffer& Data) {
  if (!FReceiveFile) return;  // data that no accepted offer or resume asked for
  const QByteArray& payload = Data.data();
  if (FReceiveFile->write(payload.constData(), payload.size()) != payload.size()) {
    throw AppError(QStringLiteral("Stream write error"));
  }
  // Every write goes to the end, so the position is the file's size, known
  // without asking the system once per packet.
  const qint64 size = FReceiveFile->pos();
  if (size < FExpectedSize) ClientGauge.SetProgress(Percent(size, FExpectedSize));
}

void TForm1::Client1StreamReceived() {
  AvaaBtn.show();
  ClientGauge.hide();
  FReceiveFile.reset();
}

void TForm1::Client1ServerStopSendingStream() { AvaaBtn.show(); }

void TForm1::Client1ServerReceivedStream() {
  ClientGauge.hide();
  FReceiveFile.reset();
}

void TForm1::AvaaBtnClick() {
  m_dialogs.Message(*this, QStringLiteral("Jos tiedoston siirto ei onnistunut, voit avata jo saamasi tiedostodatan ja "
                                          "pyytää serveriltä tiedoston lataamisen jatkamista.Huomaa, että serverin "
                                          "pitää tunnistaa tiedostosi nimi ennen lataamista ja että tiedosto EI saa "
                                          "olla kokonaan latautunut."));
  if (!Execute(OpenDialog2, false)) return;
  FReceiveFile.reset();
  auto file = std::make_unique<QFile>(OpenDialog2.FileName);
  if (!file->open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
    throw AppError(QStringLiteral("Cannot open file ") + OpenDialog2.FileName);
  }
  const std::optional<qint32> partialLength = SendableSize(*file);
  if (!partialLength) return;
  file->seek(*partialLength);
  FReceiveFile = std::move(file);

  const QByteArray payload = EncodeResumeRequest({*partialLength, WireFileName(OpenDialog2.FileName)});
  Client1.SendDataToServer(pidResumeRequest, qint32(payload.size()), PayloadStream(payload));
}

void TForm1::Client1UnknownPacketID(const QBuffer& Data, qint32 ID) {
  switch (ID) {
    case pidResumeFileError:
      m_dialogs.Message(*this, QStringLiteral("Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei "
                                              "tunnista tiedostoa."));
      break;
    case pidResumeAccepted:
      HandleResumeAccepted(Data.data());
      break;
    case pidResumeRefused:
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
  m_dialogs.Message(*this, QStringLiteral("Serveri suostui jatkamaan tiedoston lataamista."));
  if (!FReceiveFile) return;  // closed while the box was open
  // pidResumeStart first: once the client is receiving, it would be held
  // back until the very transfer it starts had ended.
  Client1.SendDataToServer(pidResumeStart, 0, nullptr);
  Client1.PrepareToReceive(qint32(FExpectedSize - FReceiveFile->size()));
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
