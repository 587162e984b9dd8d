/*
 * Draws and sizes the window's small controls with plain Qt widgets. Setters store the new state
 * and refit or repaint only as needed; the gauge and the bevel paint themselves from their current
 * size and palette.
 */
#include "WindowControls.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace vilkkula {

// --- TLabel ------------------------------------------------------------------

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
  // Texts may come from a peer: they are never read as markup.
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TLabel::SetAutoSize(bool value) {
  m_autoSize = value;
  setWordWrap(!value);
  if (m_autoSize) adjustSize();
}

void TLabel::SetCaption(const QString& text) {
  // An unchanged text costs neither a new layout nor a resize.
  if (text == this->text()) return;
  setText(text);
  if (m_autoSize) adjustSize();
}

void TLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // The release must fall within the label: dragging off it before letting go cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick();
}

// --- TGauge ------------------------------------------------------------------

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
  QFont font(QStringLiteral("Times New Roman"));
  font.setBold(true);
  font.setPixelSize(16);
  setFont(font);
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, Qt::black);
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
}

void TGauge::SetProgress(int value) {
  value = std::clamp(value, 0, 100);
  if (value == m_progress) return;
  m_progress = value;
  update();
}

void TGauge::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  // One pixel is left on each side for the border. drawRect with a thin pen covers one pixel more
  // than the rectangle's size, hence the -1 below: a gauge 102 wide gets its border on columns 0
  // and 101 and 100 pixels inside.
  const QRect inside = rect().adjusted(1, 1, -1, -1);
  painter.setPen(Qt::black);
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  painter.fillRect(inside, Qt::white);
  QRect filled = inside;
  // Multiplied before dividing, as whole numbers would otherwise lose the fraction: 150 pixels at
  // 33 percent give 4950 / 100 = 49.
  filled.setWidth(inside.width() * m_progress / 100);
  painter.fillRect(filled, Qt::blue);

  // The text is black over the empty part and white over the filled part,
  // so it stays readable wherever the bar has reached.
  const QString text = QStringLiteral("%1%").arg(m_progress);
  painter.setFont(font());
  painter.setClipRect(inside);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(inside, Qt::AlignCenter, text);
  painter.setClipRect(filled);
  painter.setPen(Qt::white);
  painter.drawText(inside, Qt::AlignCenter, text);
}

// --- TBevel ------------------------------------------------------------------

TBevel::TBevel(QWidget* parent) : QWidget(parent) {}

void TBevel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  // Dark above light makes the line look sunken; at a height of 10 they lie on rows 8 and 9.
  const int bottom = height() - 1;
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(0, bottom - 1, width() - 1, bottom - 1);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(0, bottom, width() - 1, bottom);
}

}  // namespace vilkkula
