/*
 * Builds the window at fixed pixel places, binds clicks and endpoint events, and passes nearly all
 * of them on to the sending or the receiving half. Clicks, timer ticks and drops run through
 * Guarded, because an exception must not escape into Qt's event loop; endpoint events run in the
 * endpoints' own guard, and both ways end in ShowError. The controls are built before the events
 * are bound. Both halves work on this window's controls and share its bounded dialogs, so the
 * destructor closes them while the endpoints and widgets still exist.
 */
#include "MainWindow.h"

#include "ExtensionPackets.h"
#include "HalfSupport.h"
#include "PrivatePackets.h"
#include "ProgressReport.h"
#include "TreePackets.h"
#include "Version.h"

#include <QDragEnterEvent>
#include <QCloseEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QScreen>

#include <utility>

// Resources of a static library are registered by hand, outside any namespace.
static void RegisterIcons() { Q_INIT_RESOURCE(icons); }

namespace vilkkula {

namespace {

const QString kFileFilter = QStringLiteral("Kaikki tiedostot (*)");
constexpr quint16 kDefaultPort = 2000;
constexpr int kGaugeIntervalMs = 1000;

// The size is in pixels, not points, because the controls' places are pixels too: text in points
// would grow with the screen's resolution and outgrow them.
QFont TimesNewRoman(int pixelSize) {
  QFont font(QStringLiteral("Times New Roman"));
  font.setBold(true);
  font.setPixelSize(pixelSize);
  return font;
}

// The controls are members of the form, yet Qt's parent deletes the children it still has. This
// works because the header declares parents before children: a child is destroyed first and takes
// itself off its parent. A control declared before its parent would be deleted twice.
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

// A status line: one line of plainer, smaller text that keeps its place,
// empty until there is something to say.
void PlaceStatus(TLabel& label, QWidget& parent, const char* name, const QRect& geometry) {
  Place(label, parent, name, geometry);
  label.SetAutoSize(false);
  QFont font = TimesNewRoman(14);
  font.setBold(false);
  label.setFont(font);
  label.setWordWrap(false);
}

}  // namespace

// The halves are members and already hold this window when the body starts, though no control has
// been placed by then. The icons are registered first, since BuildControls names them by resource
// path.
TForm1::TForm1(Dialogs& dialogs, QWidget* parent) : QWidget(parent), m_dialogs(dialogs) {
  RegisterIcons();
  BuildControls();
  BindEvents();
  FormCreate();
}

TForm1::~TForm1() {
  // Nothing is shown while the window goes: errors of closing go nowhere.
  Server1.SetErrorReport(nullptr);
  // Replaces the handler from BindEvents, which would ask m_sending and might open a box on a
  // window that is being destroyed.
  Server1.OnError = [](TCustomSimpleSocketm&, int, int, const QString&) {};
  Client1.SetErrorReport(nullptr);
  // Must run in this body: the members are destroyed after it in reverse order, first the halves,
  // then m_dialogs, the endpoints and the widgets.
  FormDestroy();
}

// --- The window --------------------------------------------------------------

void TForm1::BuildControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Vilkkula"));
  // CustomizeWindowHint drops the default title bar buttons, so those wanted are named one by one.
  // Maximise is left out, as the size is fixed.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // Nothing here is laid out again on resizing, so the size is fixed to hold both group boxes: the
  // lower one ends at 304 + 193 = 497 of the 500 pixels.
  setFixedSize(519, 500);
  // Font and palette are set on the window so that the controls parented below inherit them;
  // Label8 and the status lines then set their own.
  setFont(TimesNewRoman(16));
  QPalette text = palette();
  text.setColor(QPalette::WindowText, Qt::black);
  setPalette(text);
  QIcon icon;
  // Several sizes of one picture let Qt take the nearest for a title bar or a task switcher
  // instead of scaling a single one.
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) icon.addFile(QStringLiteral(":/icons/vilkkula-%1.png").arg(size));
  setWindowIcon(icon);
  setAcceptDrops(true);

  // Geometry is relative to the parent. A button at y 32 in GroupBox2, which itself starts at 304,
  // lies at 336 in the window.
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
  // The label was placed with the window's 16 pixel font; at 21 pixels it needs measuring again,
  // or the sign would be cut.
  Label8.adjustSize();
  PlaceLabel(Label5, GroupBox1, "Label5", {8, 64}, kOffline);
  Place(Bevel1, GroupBox1, "Bevel1", {2, 80, 501, 10});
  PlaceFixedLabel(Label1, GroupBox1, "Label1", {8, 96, 489, 49}, kSendFileCaption);
  PlaceButton(EtsiBtn, GroupBox1, "EtsiBtn", {8, 152, 97, 25}, QStringLiteral("Etsi tiedosto"), true);
  PlaceFixedLabel(Label7, GroupBox1, "Label7", {152, 152, 345, 49}, kFileSizeCaption);
  PlaceButton(LahetaBtn, GroupBox1, "LahetaBtn", {8, 184, 121, 25}, QStringLiteral("Lähetä tiedosto"), false);
  PlaceLabel(Label9, GroupBox1, "Label9", {8, 224}, kSendsNormally);
  Place(ServerGauge, GroupBox1, "ServerGauge", {8, 264, 489, 20});
  // Hidden explicitly: a child that was merely not shown yet would appear together with the
  // window.
  ServerGauge.hide();
  PlaceStatus(ServerStatus, GroupBox1, "ServerStatus", {8, 244, 489, 18});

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
  PlaceStatus(ClientStatus, GroupBox2, "ClientStatus", {8, 168, 489, 18});

  // Tab order: the sending half's controls, then the receiving half's.
  QWidget* const tabOrder[] = {&EtsiBtn,        &KytkeServerBtn, &Edit1,       &KatkaiseServerBtn, &LahetaBtn,
                               &KytkeClientBtn, &Edit2,          &KatkaiseBtn, &Edit3,             &AvaaBtn};
  // setTabOrder puts its second widget after its first, so the order is chained pair by pair, ten
  // controls in nine calls. The widgets must already share a window, which the placing above has
  // seen to.
  for (size_t index = 1; index < std::size(tabOrder); ++index) setTabOrder(tabOrder[index - 1], tabOrder[index]);

  // The name is more than a label: BoundedDialogs builds the kind from it, as in
  // "open:OpenDialog1". Two dialogs of one name would count as the same box, and the second would
  // be refused while the first is open.
  for (auto [dialog, name] : {std::pair{&OpenDialog1, "OpenDialog1"}, std::pair{&OpenDialog2, "OpenDialog2"},
                              std::pair{&SaveDialog1, "SaveDialog1"}}) {
    dialog->Name = QLatin1String(name);
    dialog->Filter = kFileFilter;
  }

  // The timer gets its interval here but is not started.
  ServerGaugeTimer.setParent(this);
  ServerGaugeTimer.setObjectName(QStringLiteral("ServerGaugeTimer"));
  ServerGaugeTimer.setInterval(kGaugeIntervalMs);

  // The same number as the text "2000" that Edit1 and Edit2 start with; change them together.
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
  Server1.SetExtensionCapabilities(kAllCapabilities | kCapPrivate | kCapTree | kCapProgress);
  Client1.SetExtensionCapabilities(kAllCapabilities | kCapPrivate | kCapTree | kCapProgress);
}

void TForm1::BindEvents() {
  // The helper ends with BindEvents, but the connected lambda holds its own copy of the handler
  // pointer and this, so it outlives the helper.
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
    // The sending half decides by its answer whether the message gets a box; false drops it.
    if (m_sending.ServerReported(message)) ShowError(message);
  });
  // A socket error is reported where it happens, as an exception would have
  // been, but never raised: it may happen in a turn of the event loop that
  // no handler of the window runs, such as a data packet streamed to a
  // receiver that has just reset its connection.
  Server1.OnError = [this](TCustomSimpleSocketm&, int, int, const QString& message) {
    if (m_sending.ServerReported(message)) ShowError(message);
  };
  Client1.SetErrorReport([this](TCustomSimpleSocketm&, const QString& message) {
    // The order matters: the half may drop the report, the hint is added before the box opens, and
    // FollowClient runs after ShowError has returned, since the box is modal and other events may
    // be handled while it is open.
    if (!m_receiving.ClientReported()) return;
    ShowError(m_receiving.WithHint(message));
    m_receiving.FollowClient();
  });
  // Joins the halves through the window: the receiving half can ask about a path without holding a
  // reference to the sending half.
  m_receiving.IsFileBeingSent = [this](const QString& path) { return m_sending.IsFileBeingSent(path); };
  Server1.OnExtensionAgreed = [this](TSimpleTCPServerClient& client) { m_sending.ReceiverAgreed(client); };
  Client1.OnExtensionAgreed = [this](TSimpleTCPServerClient& connection) { m_receiving.SenderAgreed(connection); };

  // The server raises these with the connection as the sender.
  const auto connection = [](TCustomSimpleSocketm& sender) -> TSimpleTCPServerClient& {
    // The cast is not checked at run time, so this helper fits only events whose sender really is
    // a connection.
    return static_cast<TSimpleTCPServerClient&>(sender);
  };
  Server1.OnClientAcceptStream = [this, connection](TCustomSimpleSocketm& sender) {
    Server1ClientAcceptStream(connection(sender));
  };
  Server1.OnClientDenyStream = [this, connection](TCustomSimpleSocketm& sender) {
    m_sending.ReceiverDeclined(connection(sender));
  };
  Server1.OnClientDisconnected = [this](TSimpleTCPServerm&, TSimpleTCPServerClient& client) {
    Server1ClientDisconnected(client);
  };
  Server1.OnClientReceivedStream = [this](TSimpleTCPServerClient& client) { Server1ClientReceivedStream(client); };
  Server1.OnClientStopReceivingStream = [this](TSimpleTCPServerClient& client) { m_sending.ReceiverStopped(client); };
  // The bool passed by reference is left as it came: the window takes the event as news and does
  // not rule on the name.
  Server1.OnServerGetUserName = [this](TSimpleTCPServerClient&, bool&, const QByteArray&, const QByteArray&) {
    Server1ServerGetUserName();
  };
  Server1.OnUnknownPacketID = [this](TSimpleTCPServerClient& client, QBuffer& data, qint32 id) {
    Server1UnknownPacketID(client, data, id);
  };

  Client1.OnConnected = [this](TCustomSimpleSocketm&) { Client1Connected(); };
  // The connection closed, by either side: the half goes offline, unless a
  // download it can resume by itself broke off.
  Client1.OnDisconnected = [this](TCustomSimpleSocketm&) { m_receiving.Disconnected(); };
  Client1.OnServerAccept = [this](TCustomSimpleSocketm&) { m_receiving.Accepted(); };
  // Guarded here, unlike its neighbours: an error is shown by the window and does not reach the
  // endpoint, so the endpoint's handling goes on.
  Client1.OnServerNameInUse = [this](TCustomSimpleSocketm&) { Guarded([&] { m_receiving.NameInUse(); }); };
  // Accept and packetSize are references, through which the receiving half's answer travels back
  // to the endpoint.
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
  // The exchange returns the old value, so the first show finds false and places the window, while
  // later shows find true and leave it where it is.
  if (!std::exchange(m_placed, true)) PlaceAtScreenCentre();  // where it opens; the user may move it
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The user closes the window: the sender of a running download is told
  // at once, rather than waiting for a receiver that will not come back.
  Guarded([&] { m_receiving.WindowClosing(); });
  // Reached even if telling the sender fails, because Guarded lets nothing out: an error may be
  // shown, but it cannot keep the window open.
  QWidget::closeEvent(event);
}

// Centres the frame, title bar included, in the part of the screen that panels leave free. With
// 1920 × 1040 free from (0, 0) and a frame of 519 × 530, the centre is (959, 519) and the frame's
// corner goes to (700, 255). Without a screen the window stays where it is.
void TForm1::PlaceAtScreenCentre() {
  const QScreen* const screen = this->screen();
  if (!screen) return;
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

// Guarded calls this from its catch blocks and is itself noexcept, so an exception let out here
// would end the program. The box goes through BoundedDialogs: if the timer raises the same error
// each second while its box is open, the repeats are dropped.
void TForm1::ShowError(const QString& message) noexcept {
  try {
    m_dialogs.Error(*this, message);
  } catch (...) {
    // The error box itself failed: nothing is left to tell the user with.
  }
}

// On false the dialog keeps its earlier FileName. False also comes when BoundedDialogs refuses the
// box, so a caller cannot tell that from the user's cancelling.
bool TForm1::Execute(FileDialog& dialog, bool save) {
  const std::optional<QString> chosen = save ? m_dialogs.SaveFile(*this, dialog) : m_dialogs.OpenFile(*this, dialog);
  if (!chosen) return false;
  dialog.FileName = *chosen;
  return true;
}

void TForm1::SetAnswerTime(std::chrono::milliseconds time) { m_receiving.SetAnswerTime(time); }

// One time serves both halves, so that a receiver tries to return for as long as a sender with the
// same setting keeps the transfer.
void TForm1::SetRetryTime(std::chrono::milliseconds time) {
  m_receiving.SetRetryTime(time);
  m_sending.SetReturnTime(time);
}

// --- Start and end -----------------------------------------------------------

void TForm1::FormCreate() {}

void TForm1::FormDestroy() {
  m_sending.Close();
  m_receiving.Close();
}

// --- The sending half --------------------------------------------------------

void TForm1::KytkeServerBtnClick() { m_sending.Listen(); }
void TForm1::KatkaiseServerBtnClick() { m_sending.StopListening(); }

void TForm1::EtsiBtnClick() {
  const std::optional<QStringList> chosen = m_dialogs.OpenFiles(*this, OpenDialog1);
  // An empty list is treated as a cancel, since constFirst needs at least one element.
  if (!chosen || chosen->isEmpty()) return;
  // Of several files the first is remembered in the dialog, while the half gets the whole list.
  OpenDialog1.FileName = chosen->constFirst();
  m_sending.Choose(*chosen);
}

void TForm1::LahetaBtnClick() { m_sending.OfferFile(); }
void TForm1::Label8Click() { m_dialogs.Message(*this, QStringLiteral("Vilkkula ") + QLatin1String(kFileVersion)); }
void TForm1::Server1ServerGetUserName() { m_sending.ReceiverRegistered(); }
void TForm1::Server1ClientDisconnected(const TSimpleTCPServerClient& Client) { m_sending.ReceiverLeft(Client); }
void TForm1::Server1ClientAcceptStream(TSimpleTCPServerClient& Client) { m_sending.ReceiverAccepted(Client); }
void TForm1::Server1ClientReceivedStream(const TSimpleTCPServerClient& Client) { m_sending.ReceiverHasFile(Client); }
void TForm1::ServerGaugeTimerTimer() { m_sending.ShowProgress(); }

void TForm1::Server1UnknownPacketID(TSimpleTCPServerClient& Client, const QBuffer& Data, qint32 ID) {
  // QBuffer::data gives the whole content wherever the read position stands, so the half gets the
  // packet's data from its start. The receiving half's packets are passed on in the same way.
  m_sending.PacketArrived(Client, Data.data(), ID);
}

// --- The receiving half ------------------------------------------------------

void TForm1::KytkeClientBtnClick() { m_receiving.Connect(); }
void TForm1::KatkaiseBtnClick() { m_receiving.Disconnect(); }
void TForm1::Client1Connected() { m_receiving.Connected(); }

void TForm1::Client1NewStreamComing(qint32 StreamSize, const QByteArray& DataInfo, bool& Accept,
                                    qint32& PacketSize) {
  m_receiving.OfferArrived(StreamSize, DataInfo, Accept, PacketSize);
}

void TForm1::Client1PacketCome(const QBuffer& Data) { m_receiving.DataArrived(Data.data()); }
void TForm1::Client1StreamReceived() { m_receiving.FileReceived(); }
void TForm1::Client1ServerStopSendingStream() { m_receiving.SenderStopped(); }
void TForm1::Client1ServerReceivedStream() { m_receiving.SenderHasAll(); }
void TForm1::AvaaBtnClick() { m_receiving.ResumePartialFile(); }
void TForm1::Client1UnknownPacketID(const QBuffer& Data, qint32 ID) { m_receiving.PacketArrived(Data.data(), ID); }

// --- Dropping a file ---------------------------------------------------------

namespace {

// The local files and folders that a drop carries; empty when it carries
// anything else.
QStringList DroppedPaths(const QMimeData* data) {
  if (!data || !data->hasUrls() || data->urls().isEmpty()) return {};
  QStringList paths;
  for (const QUrl& url : data->urls()) {
    // All or nothing: two local files and one web address give an empty list, so the drop is
    // refused rather than taken in part.
    if (!url.isLocalFile()) return {};
    paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  // Qt sends a drop only after the drag was accepted here. EtsiBtn serves as the state: files can
  // be dropped just when the button could be used to choose them.
  if (EtsiBtn.isEnabled() && !DroppedPaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QStringList paths = DroppedPaths(event->mimeData());
  // Checked again, because an event handled between the drag's entry and the drop may have
  // disabled the button.
  if (!EtsiBtn.isEnabled() || paths.isEmpty()) return;
  event->acceptProposedAction();
  // From here a drop goes the way of EtsiBtnClick without its dialog. It needs its own Guarded, as
  // Qt calls dropEvent directly; paths may be captured by reference because the handler runs
  // before this returns.
  Guarded([&] {
    OpenDialog1.FileName = paths.constFirst();
    m_sending.Choose(paths);
  });
}

}  // namespace vilkkula
