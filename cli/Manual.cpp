/*
 * Builds the manual page as one roff string, section by section. Prose from About and the option
 * table goes through Roff, which escapes it, while requests and font changes are put around it as
 * literals that are already roff. Prose must pass through Roff just once, since a second pass
 * would escape the backslashes of the first.
 */
#include "Manual.h"

#include "CommandLine.h"

#include <QCoreApplication>
#include <QStringList>

namespace vilkkula::cli {

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("Manual", text); }

QString Heading(const char* text) { return QStringLiteral(".SH ") + Tr(text) + u'\n'; }

QString Options(unsigned verb) {
  QString text;
  for (const OptionRow& row : OptionTable()) {
    // A row for every verb would match each verb's bit too, so the second test keeps such rows for
    // the kEveryVerb section alone. A row for send and receive is listed under both of them and
    // not in that section.
    if ((row.Verbs & verb) == 0 || (row.Verbs == kEveryVerb) != (verb == kEveryVerb)) continue;
    QString head = QStringLiteral("\\fB") + Roff(QLatin1String(row.Name)) + QStringLiteral("\\fR");
    if (row.Short) head = QStringLiteral("\\fB") + Roff(QLatin1String(row.Short)) + QStringLiteral("\\fR, ") + head;
    if (row.Value) {
      head += QStringLiteral(" \\fI") + Roff(QCoreApplication::translate("CommandLine", row.Value)) +
              QStringLiteral("\\fR");
    }
    text += QStringLiteral(".TP\n") + head + u'\n' + Roff(QCoreApplication::translate("CommandLine", row.Help)) + u'\n';
  }
  return text;
}

// What follows "Exit status:" and its like.
QString AfterHeading(const QString& text) {
  // The page has its own heading, so the one within the text is cut: "Exit status: 0 on success"
  // gives "0 on success". Text without ": " is kept whole.
  const qsizetype colon = text.indexOf(QLatin1String(": "));
  return colon >= 0 ? text.mid(colon + 2) : text;
}

}  // namespace

QString Roff(const QString& text) {
  QString escaped = text;
  // Backslashes go first; otherwise those added for the hyphens would be escaped in turn, and "-"
  // would end as "\e-" instead of "\-".
  escaped.replace(u'\\', QLatin1String("\\e"));
  escaped.replace(u'-', QLatin1String("\\-"));
  QStringList lines = escaped.split(u'\n');
  for (QString& line : lines) {
    // roff reads a line that starts with a dot or an apostrophe as a request and would not print
    // it. The zero-width "\&" in front makes it plain text.
    if (line.startsWith(u'.') || line.startsWith(u'\'')) line.prepend(QLatin1String("\\&"));
  }
  return lines.join(u'\n');
}

QString ManualPage() {
  const AboutTexts about = About();
  QString page = Heading(QT_TRANSLATE_NOOP("Manual", "NAME"));
  page += QStringLiteral("vilkkula\\-cli \\- ") +
          Roff(QCoreApplication::translate("Manual", "send and receive a file over TCP/IPv4 from a terminal")) + u'\n';
  page += Heading(QT_TRANSLATE_NOOP("Manual", "SYNOPSIS"));
  QStringList synopsis;
  // Each line of the synopsis becomes a bold line of its own. The .br between them is needed
  // because roff otherwise fills lines together into one paragraph.
  for (const QString& line : about.Synopsis.split(u'\n', Qt::SkipEmptyParts)) {
    synopsis << QStringLiteral(".B ") + Roff(line.trimmed());
  }
  page += synopsis.join(QStringLiteral("\n.br\n")) + u'\n';
  page += Heading(QT_TRANSLATE_NOOP("Manual", "DESCRIPTION"));
  page += Roff(about.Summary) + QStringLiteral("\n.PP\n") + Roff(about.Streaming) + u'\n';
  page += QStringLiteral(".SS send\n") + Roff(about.Send) + QStringLiteral("\n.PP\n") + Roff(about.SendSeveral) + u'\n';
  page += QStringLiteral(".SS receive\n") + Roff(about.Receive) + QStringLiteral("\n.PP\n") +
          Roff(about.ReceiveSeveral) + u'\n';
  page += QStringLiteral(".SS list\n") + Roff(about.List) + u'\n';
  page += QStringLiteral(".SS pairs\n") + Roff(about.Pairs) + u'\n';
  page += QStringLiteral(".PP\n") + Roff(about.Private) + u'\n';
  page += QStringLiteral(".PP\n") + Roff(about.Interrupt) + u'\n';
  page += Heading(QT_TRANSLATE_NOOP("Manual", "OPTIONS"));
  page += QStringLiteral(".SS send\n") + Options(kSend);
  page += QStringLiteral(".SS receive\n") + Options(kReceive);
  page += QStringLiteral(".SS list\n") + Options(kList);
  page += QStringLiteral(".SS pairs\n") + Options(kPairs);
  QString every = about.EveryCommand;
  // The help text may end this line with a colon, which a subsection heading does without. The
  // quotes below keep its words together as one argument.
  if (every.endsWith(u':')) every.chop(1);
  page += QStringLiteral(".SS \"") + Roff(every) + QStringLiteral("\"\n") + Options(kEveryVerb);
  page += QStringLiteral(".TP\n\\fB\\-\\-help\\fR, \\fB\\-h\\fR\n") +
          Roff(QCoreApplication::translate("Manual", "shows the help and ends")) +
          QStringLiteral("\n.TP\n\\fB\\-\\-version\\fR\n") +
          Roff(QCoreApplication::translate("Manual", "shows the version and ends")) +
          QStringLiteral("\n.TP\n\\fB\\-\\-completion\\fR \\fIbash\\fR|\\fIzsh\\fR|\\fIfish\\fR\n") +
          Roff(QCoreApplication::translate("Manual", "prints the completion script of the shell")) + u'\n';
  page += Heading(QT_TRANSLATE_NOOP("Manual", "EXIT STATUS"));
  page += Roff(AfterHeading(about.ExitStatus)) + u'\n';
  page += Heading(QT_TRANSLATE_NOOP("Manual", "ENVIRONMENT"));
  page += Roff(about.Language) + u'\n';
  page += Heading(QT_TRANSLATE_NOOP("Manual", "SEE ALSO"));
  page += QStringLiteral(".BR vilkkula (1),\n.BR sha256sum (1)\n");
  return page;
}

}  // namespace vilkkula::cli
