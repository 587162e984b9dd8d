#pragma once

// The window's own kinds of control: labels that may size themselves to
// their text and react to a click, a progress gauge and a bevel line.

#include <QLabel>
#include <QWidget>

#include <functional>

namespace vilkkula {

class TLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLabel(QWidget* parent = nullptr);

  // A label that sizes itself keeps its size fitted to every new text; one
  // that does not keeps its size and wraps its text.
  void SetAutoSize(bool value);
  bool AutoSize() const { return m_autoSize; }
  void SetCaption(const QString& text);

  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool m_autoSize = true;
};

// A horizontal bar over 0 to 100 percent: blue filled part, white empty
// part, a single border, the percentage written on it.
class TGauge : public QWidget {
  Q_OBJECT
 public:
  explicit TGauge(QWidget* parent = nullptr);

  int Progress() const { return m_progress; }
  // Kept within 0 to 100; repaints only when the shown value changes, so a
  // transfer does not cost a repaint per packet.
  void SetProgress(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_progress = 0;
};

// A lowered line along the bottom edge that divides parts of a group.
class TBevel : public QWidget {
  Q_OBJECT
 public:
  explicit TBevel(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace vilkkula
