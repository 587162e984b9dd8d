// The window as it opens: every control against the window's table, read
// from the running window; the window's own properties; the gauge.

#include "WindowTestSupport.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

using namespace vilkkula;
using namespace vilkkula::test;

namespace {

// The text a control shows, whatever its kind.
QString CaptionOf(const QWidget& control) {
  // The bevels and gauges match none of these casts and give an empty string, as their rows
  // expect. For an edit the caption is its contents.
  if (const auto* box = qobject_cast<const QGroupBox*>(&control)) return box->title();
  if (const auto* button = qobject_cast<const QAbstractButton*>(&control)) return button->text();
  if (const auto* label = qobject_cast<const QLabel*>(&control)) return label->text();
  if (const auto* edit = qobject_cast<const QLineEdit*>(&control)) return edit->text();
  return {};
}

// Autosized labels are measured in the face that stands in for Times New
// Roman: a metric-compatible face, rendered with other hinting, comes within
// a few pixels or a few percent of the designed size.
bool NearDesignedSize(int actual, int designed) { return qAbs(actual - designed) <= qMax(4, designed * 3 / 100); }

// The controls that take the focus with Tab, in the order Tab visits them.
QStringList TabChain(QWidget& window) {
  // The focus chain is a ring through the window's widgets, so the walk ends when it is back at
  // the window. Labels drop out for lack of Qt::TabFocus, but disabled controls are kept: the
  // result is the designed order, not what Tab reaches at the moment.
  QStringList names;
  QWidget* widget = window.nextInFocusChain();
  while (widget != &window) {
    if (widget->focusPolicy() & Qt::TabFocus) names << widget->objectName();
    widget = widget->nextInFocusChain();
  }
  return names;
}

// Counts the paint events a widget receives while it lives.
class PaintCounter : public QObject {
 public:
  // Both the widget and the count are held by reference and must outlive the counter; its
  // destructor still uses the widget.
  PaintCounter(QWidget& widget, int& count) : m_widget(widget), m_count(count) { widget.installEventFilter(this); }
  ~PaintCounter() override { m_widget.removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &m_widget && event->type() == QEvent::Paint) ++m_count;
    // Lets the event through, so the widget paints as usual and is only observed.
    return false;
  }

 private:
  QWidget& m_widget;
  int& m_count;
};

}  // namespace

class WindowTestLayout : public QObject {
  Q_OBJECT
 private slots:
  void controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("state");  // enabled, disabled, hidden, autosize, fixed
    QTest::addColumn<int>("maxLength");

    // The name serves as the row's tag and as the object name looked up in the window. maxLength
    // counts for edits only; other rows leave it at 0.
    const auto row = [](const char* name, const char* kind, const char* parent, QRect geometry, QString caption,
                        const char* state, int maxLength = 0) {
      QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind) << QString::fromLatin1(parent)
                          << geometry << caption << QString::fromLatin1(state) << maxLength;
    };
    // Positions are relative to the parent, so those inside a group box start from its corner.
    row("GroupBox1", "QGroupBox", "Form1", {0, 0, 505, 297}, "Tiedoston lähetys", "enabled");
    row("KytkeServerBtn", "QPushButton", "GroupBox1", {8, 32, 75, 25}, "Kytke", "enabled");
    // For an autosize row the position is exact, while the size is only the designed one and is
    // compared with a tolerance.
    row("Label2", "vilkkula::TLabel", "GroupBox1", {96, 40, 42, 19}, "Portti:", "autosize");
    row("Edit1", "QLineEdit", "GroupBox1", {144, 32, 121, 27}, "2000", "enabled", 10);
    row("KatkaiseServerBtn", "QPushButton", "GroupBox1", {272, 32, 75, 25}, "Katkaise", "disabled");
    row("Label8", "vilkkula::TLabel", "GroupBox1", {488, 16, 11, 24}, "?", "autosize");
    row("Label5", "vilkkula::TLabel", "GroupBox1", {8, 64, 46, 19}, "Offline", "autosize");
    // From 2 to 503 in a box 505 wide, which leaves 2 pixels on either side.
    row("Bevel1", "vilkkula::TBevel", "GroupBox1", {2, 80, 501, 10}, "", "enabled");
    row("Label1", "vilkkula::TLabel", "GroupBox1", {8, 96, 489, 49}, "Lähetettävä tiedosto: ", "fixed");
    row("EtsiBtn", "QPushButton", "GroupBox1", {8, 152, 97, 25}, "Etsi tiedosto", "enabled");
    row("Label7", "vilkkula::TLabel", "GroupBox1", {152, 152, 345, 49}, "Tiedoston koko: ", "fixed");
    row("LahetaBtn", "QPushButton", "GroupBox1", {8, 184, 121, 25}, "Lähetä tiedosto", "disabled");
    row("Label9", "vilkkula::TLabel", "GroupBox1", {8, 224, 214, 19}, "Tiedosto lähetetään normaalisti.", "autosize");
    row("ServerGauge", "vilkkula::TGauge", "GroupBox1", {8, 264, 489, 20}, "", "hidden");
    row("GroupBox2", "QGroupBox", "Form1", {0, 304, 505, 193}, "Tiedoston vastaanotto", "enabled");
    row("KytkeClientBtn", "QPushButton", "GroupBox2", {8, 32, 75, 25}, "Kytke", "enabled");
    row("Label3", "vilkkula::TLabel", "GroupBox2", {96, 40, 42, 19}, "Portti:", "autosize");
    row("Edit2", "QLineEdit", "GroupBox2", {144, 32, 121, 27}, "2000", "enabled", 10);
    row("AvaaBtn", "QPushButton", "GroupBox2", {416, 48, 75, 25}, "Avaa", "disabled");
    row("Label4", "vilkkula::TLabel", "GroupBox2", {56, 72, 81, 19}, "Serverin IP:", "autosize");
    row("Edit3", "QLineEdit", "GroupBox2", {144, 64, 121, 27}, "", "enabled", 30);
    row("KatkaiseBtn", "QPushButton", "GroupBox2", {280, 64, 75, 25}, "Katkaise", "disabled");
    row("Label6", "vilkkula::TLabel", "GroupBox2", {8, 96, 46, 19}, "Offline", "autosize");
    row("Bevel2", "vilkkula::TBevel", "GroupBox2", {2, 112, 501, 10}, "", "enabled");
    row("ClientGauge", "vilkkula::TGauge", "GroupBox2", {8, 144, 489, 20}, "", "hidden");
    // Beyond the described controls: the halves' status lines, empty until
    // a transfer has a rate to tell or a wait to count down.
    row("ServerStatus", "vilkkula::TLabel", "GroupBox1", {8, 244, 489, 18}, "", "enabled");
    row("ClientStatus", "vilkkula::TLabel", "GroupBox2", {8, 168, 489, 18}, "", "enabled");
  }

  void controls() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    QFETCH(QString, state);
    QFETCH(int, maxLength);

    Window window;
    auto* const control = window.Form.findChild<QWidget*>(name);
    QVERIFY(control);
    // Gives the class named by Q_OBJECT, with its namespace, so a control of a derived class with
    // its own Q_OBJECT would not pass for its base.
    QCOMPARE(control->metaObject()->className(), kind);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(CaptionOf(*control), caption);
    // The other states imply enabled and visible. A hidden gauge is therefore expected to be
    // enabled, and a disabled button to be visible.
    QCOMPARE(control->isEnabled(), state != "disabled");
    // isVisible is true only if the parents are shown as well, so this also needs the form to be
    // on screen.
    QCOMPARE(control->isVisible(), state != "hidden");
    if (const auto* edit = qobject_cast<QLineEdit*>(control)) QCOMPARE(edit->maxLength(), maxLength);

    QCOMPARE(control->pos(), geometry.topLeft());
    // Null for other kinds of control. It is used only in the autosize and fixed rows, and those
    // all name a TLabel.
    const auto* label = qobject_cast<TLabel*>(control);
    if (state == "autosize") {
      QVERIFY(label->AutoSize());
      QCOMPARE(label->size(), label->sizeHint());
      // The tolerance is the larger of 4 pixels and 3 percent, in whole numbers: a width of 214
      // may be off by 6, since 642 / 100 gives 6, and a width of 42 by 4. The measured size is
      // printed on failure.
      QVERIFY2(NearDesignedSize(label->width(), geometry.width()) &&
                   NearDesignedSize(label->height(), geometry.height()),
               qPrintable(QStringLiteral("%1 x %2").arg(label->width()).arg(label->height())));
    } else {
      QCOMPARE(control->size(), geometry.size());
    }
    if (state == "fixed") {
      QVERIFY(!label->AutoSize());
      QVERIFY(label->wordWrap());
    }
  }

  void window() {
    Window window;
    TForm1& form = window.Form;
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Vilkkula"));
    QCOMPARE(form.size(), QSize(519, 500));
    // Equal limits mean that the user cannot resize the window.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    // Centred by its frame, title bar included, within the part of the screen that panels leave
    // free.
    QCOMPARE(form.frameGeometry().center(), form.screen()->availableGeometry().center());
    QVERIFY(!form.windowIcon().isNull());
    QVERIFY(form.acceptDrops());
  }

  void fonts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("window") << "Form1" << 16 << QColor(Qt::black);
    QTest::newRow("a button") << "LahetaBtn" << 16 << QColor(Qt::black);
    QTest::newRow("a label") << "Label9" << 16 << QColor(Qt::black);
    QTest::newRow("question mark") << "Label8" << 21 << QColor(Qt::yellow);
    QTest::newRow("sending gauge") << "ServerGauge" << 16 << QColor(Qt::black);
    QTest::newRow("receiving gauge") << "ClientGauge" << 16 << QColor(Qt::black);
  }

  void fonts() {
    QFETCH(QString, name);
    QFETCH(int, pixelSize);
    QFETCH(QColor, colour);
    Window window;
    // findChild looks at descendants only, so the form cannot be found by its own name.
    QWidget* const control = name == "Form1" ? &window.Form : window.Form.findChild<QWidget*>(name);
    QVERIFY(control);
    // family gives the name that was asked for, not the face that is drawn, so this holds also
    // where a substitute stands in.
    QCOMPARE(control->font().family(), QStringLiteral("Times New Roman"));
    QVERIFY(control->font().bold());
    QCOMPARE(control->font().pixelSize(), pixelSize);
    QCOMPARE(control->palette().color(QPalette::WindowText), colour);
  }

  void tabOrderFollowsTheHalves() {
    Window window;
    // Starts with EtsiBtn, the first after the window itself, and finishes the sending half before
    // the receiving one. KatkaiseServerBtn, LahetaBtn, KatkaiseBtn and AvaaBtn are listed although
    // they are disabled at the start.
    QCOMPARE(TabChain(window.Form), (QStringList{"EtsiBtn", "KytkeServerBtn", "Edit1", "KatkaiseServerBtn", "LahetaBtn",
                                                 "KytkeClientBtn", "Edit2", "KatkaiseBtn", "Edit3", "AvaaBtn"}));
  }

  // Without an Avahi daemon (the tests have no system bus) "Serverin IP" is
  // the plain edit it always was: nothing drops down, whatever opens it.
  void serverIpOffersNothingWithoutAvahi() {
    Window window;
    TForm1& form = window.Form;
    // The completer is there even with nothing to offer; the checks below rest on its popup and
    // model.
    QVERIFY(form.Edit3.completer());
    QAbstractItemView& list = *form.Edit3.completer()->popup();
    form.activateWindow();
    // Focus and key presses go astray unless the window is active, so wait for that first.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QTest::mouseClick(&form.Edit3, Qt::LeftButton);
    QTest::keyClick(&form.Edit3, Qt::Key_Down);
    // Disabled at the start and then unable to take the focus. It comes right before Edit3 in the
    // tab order, so Tab from here enters the edit by keyboard, the third way in after the click
    // and the Down key.
    form.KatkaiseBtn.setEnabled(true);
    form.KatkaiseBtn.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&form.KatkaiseBtn, Qt::Key_Tab);
    QVERIFY(form.Edit3.hasFocus());
    QTest::keyClicks(&form.Edit3, QStringLiteral("127.0.0.1"));
    // Checked after the typing too, which is when a completer would normally open its list. The
    // text must also have arrived as typed, with nothing completed into it.
    QVERIFY(!list.isVisible());
    QCOMPARE(form.Edit3.completer()->model()->rowCount(), 0);
    QCOMPARE(form.Edit3.text(), QStringLiteral("127.0.0.1"));
  }

  void componentsWithoutAPlace() {
    Window window;
    TForm1& form = window.Form;
    auto* const timer = form.findChild<QTimer*>(QStringLiteral("ServerGaugeTimer"));
    QVERIFY(timer);
    QVERIFY(!timer->isActive());
    // In milliseconds, so it ticks once a second when running.
    QCOMPARE(timer->interval(), 1000);
    for (const FileDialog* dialog : {&form.OpenDialog1, &form.OpenDialog2, &form.SaveDialog1}) {
      QCOMPARE(dialog->Filter, QStringLiteral("Kaikki tiedostot (*)"));
      QVERIFY(dialog->FileName.isEmpty());
    }
    QCOMPARE(form.OpenDialog1.Name, QStringLiteral("OpenDialog1"));
    QCOMPARE(form.OpenDialog2.Name, QStringLiteral("OpenDialog2"));
    QCOMPARE(form.SaveDialog1.Name, QStringLiteral("SaveDialog1"));
    // The window opens without listening; 2000 is the port that both edits show as well.
    QVERIFY(!form.Server1.Listen());
    QCOMPARE(form.Server1.Port(), quint16(2000));
    QVERIFY(!form.Server1.AllowSameUserNames());
    QVERIFY(!form.Server1.SendPacketsImmediately());
    // What the client starts with although Edit3 is empty: the default host is not shown to the
    // user.
    QCOMPARE(form.Client1.Host(), QByteArray("127.0.0.1"));
    QCOMPARE(form.Client1.Port(), quint16(2000));
    QCOMPARE(form.Client1.UserName(), QByteArray("User1"));
    QCOMPARE(form.Client1.Room(), QByteArray("Room1"));
    QVERIFY(!form.Client1.SendPacketsImmediately());
  }

  // The gauge keeps its value within 0 to 100 and repaints only when the
  // value shown changes, so a transfer does not repaint it per packet.
  void gaugeRepaintsOnlyOnChange() {
    Window window;
    TGauge& gauge = window.Form.ClientGauge;
    // The gauge is hidden at the start, and a hidden widget gets no paint events, so nothing could
    // be counted without this.
    gauge.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.Form));
    int paints = 0;
    PaintCounter counter(gauge, paints);
    QCoreApplication::processEvents();
    // Forgets the paints caused by showing the window, once they have been delivered.
    paints = 0;

    // The gauge stands at 0 already, so this sets no new value.
    gauge.SetProgress(0);
    // update only queues a repaint. Without processing events here, the count would be 0 even if
    // one had been asked for.
    QCoreApplication::processEvents();
    QCOMPARE(paints, 0);
    gauge.SetProgress(42);
    // Shows that the counter does see a repaint, which gives the zero counts before and after it
    // their meaning.
    QVERIFY(WaitFor([&] { return paints > 0; }));
    paints = 0;
    gauge.SetProgress(42);
    QCoreApplication::processEvents();
    QCOMPARE(paints, 0);

    // Values outside the range go to the nearer end: 250 becomes 100 and -5 becomes 0.
    gauge.SetProgress(250);
    QCOMPARE(gauge.Progress(), 100);
    gauge.SetProgress(-5);
    QCOMPARE(gauge.Progress(), 0);
  }
};

QTEST_MAIN(WindowTestLayout)
#include "WindowTestLayout.moc"
