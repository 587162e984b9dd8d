/*
 * Turns the option table into a completion script for bash, zsh or fish, returned as one string.
 * CompletionScript picks a builder by shell name, and each builder joins fixed shell text with
 * lines made from the table rows. Bash gets flat lists of option names, while zsh and fish get one
 * entry per row and command, with a description. Nothing is kept between calls, so the table is
 * walked anew each time.
 */
#include "Completion.h"

#include "CommandLine.h"

#include <QStringList>

#include <algorithm>

namespace vilkkula::cli {

namespace {

// The builders loop over this list for the options of each command. The command lists with
// descriptions in Zsh() and Fish() are written by hand, so a new command needs an entry there too.
const Verb kVerbs[] = {kSend, kReceive, kList, kPairs};

// The option's help as a short description: its first clause, in English,
// as the scripts are installed once for every user.
QString Description(const OptionRow& row) {
  // Each mark cuts what the one before left, so the text ends at whichever comes first: "Use port
  // N (or more); else ask." becomes "Use port N". A mark at position 0 is ignored, as cutting
  // there would leave nothing.
  QString text = QString::fromLatin1(row.Help);
  for (const char end : {';', '(', '.'}) {
    const qsizetype at = text.indexOf(QLatin1Char(end));
    if (at > 0) text = text.left(at);
  }
  return text.trimmed();
}

// Inside single quotes of any of the three shells.
QString SingleQuoted(const QString& text) {
  QString quoted = text;
  // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  quoted.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
  return u'\'' + quoted + u'\'';
}

QStringList Names(unsigned verbs) {
  QStringList names;
  for (const OptionRow& row : OptionTable()) {
    if ((row.Verbs & verbs) == 0) continue;
    if (row.Short) names << QLatin1String(row.Short);
    names << QLatin1String(row.Name);
  }
  // An option may have several rows, for different commands; its name is offered once.
  names.removeDuplicates();
  return names;
}

// The options every command takes, which may also come before it.
QStringList EveryVerbNames() {
  QStringList names;
  for (const OptionRow& row : OptionTable()) {
    // Equality, not overlap: a row for send and receive has 3, not 15, and is left out.
    if (row.Verbs != kEveryVerb) continue;
    if (row.Short) names << QLatin1String(row.Short);
    names << QLatin1String(row.Name);
  }
  return names;
}

// Value options by what completes their values.
QStringList ValueNames(ValueKind kind) {
  QStringList names;
  for (const OptionRow& row : OptionTable()) {
    if (row.Value && row.Kind == kind) names << QLatin1String(row.Name);
  }
  names.removeDuplicates();
  return names;
}

QStringList ValueNamesExcept(std::initializer_list<ValueKind> kinds) {
  QStringList names;
  for (const OptionRow& row : OptionTable()) {
    // Flags have no value and are skipped, so the word after a flag is completed as usual.
    if (row.Value && std::find(kinds.begin(), kinds.end(), row.Kind) == kinds.end()) names << QLatin1String(row.Name);
  }
  names.removeDuplicates();
  return names;
}

const QString kLeading = QStringLiteral("--help --version --completion");

QString Bash() {
  QString script = QStringLiteral(
      "# bash completion for vilkkula-cli (made by vilkkula-cli --completion bash)\n"
      "_vilkkula_cli() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} verb= i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in send|receive|list) verb=${COMP_WORDS[i]}; break ;; esac\n"
      "  done\n"
      "  case $prev in\n");
  // The names become one case pattern, joined by bars. The table needs at least one row of this
  // kind, as an empty pattern is a syntax error in bash.
  script += QStringLiteral("    %1) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n")
                .arg(ValueNames(ValueKind::Path).join(u'|'));
  // Stands before the branch for the remaining value options, because case takes the first pattern
  // that matches.
  script += QStringLiteral("    --completion) COMPREPLY=($(compgen -W \"bash zsh fish\" -- \"$cur\")); return ;;\n");
  script += QStringLiteral("    %1) COMPREPLY=($(compgen -A hostname -- \"$cur\")); return ;;\n")
                .arg(ValueNames(ValueKind::Host).join(u'|'));
  // Numbers and free text can't be guessed. Returning with an empty reply keeps option names from
  // being offered as the value.
  script += QStringLiteral("    %1) COMPREPLY=(); return ;;\n")
                .arg(ValueNamesExcept({ValueKind::Path, ValueKind::Host}).join(u'|'));
  script += QStringLiteral("  esac\n  case $verb in\n");
  script += QStringLiteral("    '') COMPREPLY=($(compgen -W \"%1 %2 %3\" -- \"$cur\")) ;;\n")
                .arg(VerbNames().join(u' '), kLeading, EveryVerbNames().join(u' '));
  for (const Verb verb : kVerbs) {
    const QString words = Names(verb).join(u' ') + QStringLiteral(" --help");
    // Send takes paths as plain arguments, so files are offered unless the word starts with a
    // dash.
    if (verb == kSend) {
      script += QStringLiteral(
                    "    send)\n      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"%1\" -- \"$cur\"))\n"
                    "      else COMPREPLY=($(compgen -f -- \"$cur\")); fi ;;\n")
                    .arg(words);
    } else {
      script += QStringLiteral("    %1) COMPREPLY=($(compgen -W \"%2\" -- \"$cur\")) ;;\n").arg(VerbName(verb), words);
    }
  }
  script += QStringLiteral("  esac\n}\ncomplete -o filenames -F _vilkkula_cli vilkkula-cli\n");
  return script;
}

QString ZshSpec(const OptionRow& row) {
  QString description = Description(row);
  // Brackets and colons are delimiters in an _arguments spec and would end the description early.
  description.replace(u'[', u'(').replace(u']', u')').replace(u':', u' ');
  QString action;
  if (row.Value) {
    switch (row.Kind) {
      case ValueKind::Path:
        action = QStringLiteral(":path:_files");
        break;
      case ValueKind::Host:
        action = QStringLiteral(":host:_hosts");
        break;
      default:
        // The lone space as action makes zsh show the placeholder as a hint and offer no matches.
        // A number option --port with placeholder PORT ends in ":port: ".
        action = QStringLiteral(":%1: ").arg(QString::fromLatin1(row.Value).toLower());
        break;
    }
  }
  // The equals sign lets zsh take the value after it or as the next word.
  const QString equals = row.Value ? QStringLiteral("=") : QString();
  QString argument = SingleQuoted(QLatin1String(row.Name) + equals + u'[' + description + u']' + action);
  if (row.Short) {
    // Two specs, one per spelling. The list in parentheses excludes both once either is typed. The
    // line break in between is indented to fit the argument list in Zsh().
    argument = SingleQuoted(QStringLiteral("(%1 %2)").arg(QLatin1String(row.Short), QLatin1String(row.Name)) +
                            QLatin1String(row.Short) + u'[' + description + u']') +
               QStringLiteral(" \\\n            ") +
               SingleQuoted(QStringLiteral("(%1 %2)").arg(QLatin1String(row.Short), QLatin1String(row.Name)) +
                            QLatin1String(row.Name) + u'[' + description + u']');
  }
  return argument;
}

QString Zsh() {
  // The first argument leads to the state verb, later ones to args. The double colon narrows the
  // words to those from the command on, so the inner _arguments sees the command as its first
  // word.
  QString script = QStringLiteral(
      "#compdef vilkkula-cli\n"
      "# zsh completion for vilkkula-cli (made by vilkkula-cli --completion zsh)\n"
      "_vilkkula_cli() {\n"
      "  local state line\n"
      "  local -a verbs\n"
      "  verbs=('send:send files' 'receive:receive files' 'list:list the senders of the local network'\n"
      "         'pairs:list or forget the remembered pairs')\n"
      "  _arguments -C \\\n"
      "    '(- *)--help[show the help]' \\\n"
      "    '(- *)--version[show the version]' \\\n"
      "    '(- *)--completion=[print a completion script]:shell:(bash zsh fish)' \\\n"
      "    '1: :->verb' \\\n"
      "    '*:: :->args'\n"
      "  case $state in\n"
      "    verb) _describe command verbs ;;\n"
      "    args)\n"
      "      case $line[1] in\n");
  for (const Verb verb : kVerbs) {
    script += QStringLiteral("        %1)\n          _arguments \\\n").arg(VerbName(verb));
    for (const OptionRow& row : OptionTable()) {
      if ((row.Verbs & verb) == 0) continue;
      script += QStringLiteral("            %1 \\\n").arg(ZshSpec(row));
    }
    // Each option line ends in a backslash, so a last line without one must close the argument
    // list and the case branch.
    script += verb == kSend ? QStringLiteral("            '*:path:_files' ;;\n")
                            : QStringLiteral("            '--help[show the help]' ;;\n");
  }
  // Zsh runs the file's body as the completion, so the body must call the function it defines.
  script += QStringLiteral("      esac ;;\n  esac\n}\n_vilkkula_cli \"$@\"\n");
  return script;
}

QString Fish() {
  // The first -f turns file names off everywhere; the last line turns them on again after send.
  QString script = QStringLiteral(
      "# fish completion for vilkkula-cli (made by vilkkula-cli --completion fish)\n"
      "complete -c vilkkula-cli -f\n"
      "complete -c vilkkula-cli -n __fish_use_subcommand -a send -d 'send a file'\n"
      "complete -c vilkkula-cli -n __fish_use_subcommand -a receive -d 'receive a file'\n"
      "complete -c vilkkula-cli -n __fish_use_subcommand -a list -d 'list the senders of the local network'\n"
      "complete -c vilkkula-cli -n __fish_use_subcommand -a pairs -d 'list or forget the remembered pairs'\n"
      "complete -c vilkkula-cli -n __fish_use_subcommand -l help -d 'show the help'\n"
      "complete -c vilkkula-cli -n __fish_use_subcommand -l version -d 'show the version'\n"
      "complete -c vilkkula-cli -n __fish_use_subcommand -l completion -x -a 'bash zsh fish' "
      "-d 'print a completion script'\n"
      "complete -c vilkkula-cli -n '__fish_seen_subcommand_from send' -F\n");
  for (const Verb verb : kVerbs) {
    for (const OptionRow& row : OptionTable()) {
      if ((row.Verbs & verb) == 0) continue;
      // Fish wants names without dashes, so two characters are skipped here and one for the short
      // form. Names in the table must therefore start with "--".
      QString line = QStringLiteral("complete -c vilkkula-cli -n '__fish_seen_subcommand_from %1' -l %2")
                         .arg(VerbName(verb), QString::fromLatin1(row.Name + 2));
      if (row.Short) line += QStringLiteral(" -s ") + QLatin1String(row.Short + 1);
      // Both forms require a value: -r -F offers files for it, -x offers none.
      if (row.Value) line += row.Kind == ValueKind::Path ? QStringLiteral(" -r -F") : QStringLiteral(" -x");
      if (row.Value && row.Kind == ValueKind::Host) line += QStringLiteral(" -a '(__fish_print_hostnames)'");
      script += line + QStringLiteral(" -d ") + SingleQuoted(Description(row)) + u'\n';
    }
  }
  return script;
}

}  // namespace

// The match is exact, so "Bash" or an unknown shell gives an empty string, which the caller has to
// check for.
QString CompletionScript(const QString& shell) {
  if (shell == QLatin1String("bash")) return Bash();
  if (shell == QLatin1String("zsh")) return Zsh();
  if (shell == QLatin1String("fish")) return Fish();
  return {};
}

}  // namespace vilkkula::cli
