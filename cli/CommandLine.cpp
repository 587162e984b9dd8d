#include "CommandLine.h"

#include "Discovery.h"
#include "Version.h"

#include <QCoreApplication>

#include <functional>
#include <map>

namespace vilkkula::cli {

namespace {

std::optional<quint16> ParsePort(const QString& text) {
  bool ok = false;
  const uint value = text.toUInt(&ok);
  if (!ok || value == 0 || value > 65535) return std::nullopt;
  return quint16(value);
}

ParseResult Failure(const QString& error) { return {std::nullopt, error}; }

// One option: a handler that takes its value and returns an error text, or
// an empty text when the value is good. A flag takes no value; its handler
// is given an empty one.
struct Option {
  std::function<QString(const QString&)> Take;
  bool Flag = false;
};

Option Flag(bool& field) {
  return {[&field](const QString&) {
            field = true;
            return QString();
          },
          true};
}

// Walks "--name value" and "--name=value" options, "--flag" options and
// positional arguments.
QString ParseOptions(const QStringList& arguments, qsizetype first, const std::map<QString, Option>& options,
                     QStringList& positional) {
  for (qsizetype index = first; index < arguments.size(); ++index) {
    const QString& argument = arguments[index];
    if (!argument.startsWith(QLatin1String("--")) || argument == QLatin1String("--")) {
      positional << argument;
      continue;
    }
    QString name = argument;
    QString value;
    const qsizetype equals = argument.indexOf(u'=');
    if (equals >= 0) {
      name = argument.left(equals);
      value = argument.mid(equals + 1);
    }
    const auto option = options.find(name);
    if (option == options.end()) return QStringLiteral("tuntematon valinta: %1").arg(name);
    if (option->second.Flag && equals >= 0) return QStringLiteral("valinta %1 ei ota arvoa").arg(name);
    if (!option->second.Flag && equals < 0) {
      if (index + 1 >= arguments.size()) return QStringLiteral("valinta %1 tarvitsee arvon").arg(name);
      value = arguments[++index];
    }
    if (const QString error = option->second.Take(value); !error.isEmpty()) return error;
  }
  return {};
}

Option PortOption(quint16& port) {
  return {[&port](const QString& value) {
    const std::optional<quint16> parsed = ParsePort(value);
    if (!parsed) return QStringLiteral("virheellinen portti: %1 (1-65535)").arg(value);
    port = *parsed;
    return QString();
  }};
}

Option TextOption(QString& field, const char* what) {
  return {[&field, what](const QString& value) {
    if (value.isEmpty()) return QStringLiteral("%1 ei saa olla tyhjä").arg(QString::fromUtf8(what));
    field = value;
    return QString();
  }};
}

// A whole number from least to most, or the error text naming what.
Option NumberOption(int& field, int least, int most, const char* what) {
  return {[&field, least, most, what](const QString& value) {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < least || number > most) {
      return QStringLiteral("virheellinen %1: %2 (%3-%4)").arg(QString::fromUtf8(what), value).arg(least).arg(most);
    }
    field = number;
    return QString();
  }};
}

Option NameOption(QString& field) {
  return {[&field](const QString& value) {
    if (const QString problem = InstanceNameProblem(value); !problem.isEmpty()) {
      return QCoreApplication::translate("CommandLine", "virheellinen nimi: %1").arg(problem);
    }
    field = value;
    return QString();
  }};
}

Option WaitOption(int& field) {
  return NumberOption(field, 1, kMaxWaitSeconds, "etsintäaika");
}

}  // namespace

ParseResult ParseCommandLine(const QStringList& arguments) {
  CommandLine command;
  if (arguments.size() < 2) {
    return Failure(QCoreApplication::translate("CommandLine", "anna komento: send, receive tai list (ks. --help)"));
  }
  const QString& verb = arguments[1];
  if (verb == QLatin1String("--help") || verb == QLatin1String("-h") || verb == QLatin1String("help")) {
    command.What = CommandLine::Action::Help;
    return {command, {}};
  }
  if (verb == QLatin1String("--version")) {
    command.What = CommandLine::Action::Version;
    return {command, {}};
  }
  if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
    command.What = CommandLine::Action::Help;
    return {command, {}};
  }

  QStringList positional;
  if (verb == QLatin1String("send")) {
    command.What = CommandLine::Action::Send;
    SendOptions& send = command.Send;
    const QString error = ParseOptions(arguments, 2,
                                       {
                                           {QStringLiteral("--port"), PortOption(send.Port)},
                                           {QStringLiteral("--keep-serving"), Flag(send.KeepServing)},
                                           {QStringLiteral("--timeout"),
                                            NumberOption(send.TimeoutSeconds, 1, kMaxTimeoutSeconds, "aikaraja")},
                                           {QStringLiteral("--no-verify"), Flag(send.NoVerify)},
                                           {QStringLiteral("--retry-for"),
                                            NumberOption(send.RetrySeconds, 0, kMaxTimeoutSeconds, "odotusaika")},
                                           {QStringLiteral("--name"), NameOption(send.Name)},
                                       },
                                       positional);
    if (!error.isEmpty()) return Failure(error);
    if (positional.isEmpty()) return Failure(QStringLiteral("anna lähetettävä tiedosto"));
    send.File = positional[0];
    send.Paths = positional;
    return {command, {}};
  }

  if (verb == QLatin1String("receive")) {
    command.What = CommandLine::Action::Receive;
    ReceiveOptions& receive = command.Receive;
    const QString error = ParseOptions(
        arguments, 2,
        {
            {QStringLiteral("--host"), TextOption(receive.Host, "osoite")},
            {QStringLiteral("--port"), PortOption(receive.Port)},
            {QStringLiteral("--output"), TextOption(receive.Output, "tallennuspaikka")},
            {QStringLiteral("--packet-size"), NumberOption(receive.PacketSize, 1, kMaxPacketSize, "pakettikoko")},
            {QStringLiteral("--user"), TextOption(receive.User, "käyttäjänimi")},
            {QStringLiteral("--room"), TextOption(receive.Room, "huone")},
            {QStringLiteral("--resume"), TextOption(receive.Resume, "osittainen tiedosto")},
            {QStringLiteral("--overwrite"), Flag(receive.Overwrite)},
            {QStringLiteral("--timeout"),
             NumberOption(receive.TimeoutSeconds, 1, kMaxTimeoutSeconds, "aikaraja")},
            {QStringLiteral("--no-verify"), Flag(receive.NoVerify)},
            {QStringLiteral("--retry-for"),
             NumberOption(receive.RetrySeconds, 0, kMaxTimeoutSeconds, "yritysaika")},
            {QStringLiteral("--wait"), WaitOption(receive.WaitSeconds)},
        },
        positional);
    if (!error.isEmpty()) return Failure(error);
    if (!positional.isEmpty()) return Failure(QStringLiteral("ylimääräinen argumentti: %1").arg(positional[0]));
    return {command, {}};
  }

  if (verb == QLatin1String("list")) {
    command.What = CommandLine::Action::List;
    const QString error =
        ParseOptions(arguments, 2, {{QStringLiteral("--wait"), WaitOption(command.List.WaitSeconds)}}, positional);
    if (!error.isEmpty()) return Failure(error);
    if (!positional.isEmpty()) return Failure(QStringLiteral("ylimääräinen argumentti: %1").arg(positional[0]));
    return {command, {}};
  }
  return Failure(QStringLiteral("tuntematon komento: %1 (ks. --help)").arg(verb));
}

QString HelpText() {
  return QStringLiteral(
      "Käyttö:\n"
      "  vilkkula-cli send POLKU... [--port N] [--keep-serving] [--timeout S]\n"
      "                    [--no-verify] [--retry-for S] [--name NIMI]\n"
      "  vilkkula-cli receive [--host OSOITE|NIMI] [--port N] [--wait S]\n"
      "                       [--output POLKU] [--packet-size N] [--user NIMI]\n"
      "                       [--room HUONE] [--resume OSITTAINEN] [--overwrite]\n"
      "                       [--timeout S] [--no-verify] [--retry-for S]\n"
      "  vilkkula-cli list [--wait S]\n"
      "  vilkkula-cli --help | --version\n"
      "\n"
      "Lähettää tiedoston toiselle koneelle TCP/IPv4:n yli, vastaanottaa sen ja\n"
      "jatkaa katkennutta latausta. Puhuu samaa kieltä kuin Vilkkula-ikkuna.\n"
      "\n"
      "Kun molemmissa päissä on Vilkkula, tiedoston koko voi olla mikä tahansa,\n"
      "tiedosto virtaa yhteyden täydellä nopeudella, sen SHA-256 tarkistetaan\n"
      "molemmissa päissä ja katkennut lataus jatkuu itsestään tarkistettuna.\n"
      "\n"
      "send      Kuuntelee kaikissa paikallisissa IPv4-osoitteissa ja tarjoaa\n"
      "          TIEDOSTON jokaiselle rekisteröityneelle vastaanottajalle (kukin\n"
      "          omalla käyttäjänimellään). Vastaa jatkopyyntöihin itse. Päättyy,\n"
      "          kun joku vastaanottaja on saanut koko tiedoston eikä muita\n"
      "          siirtoja ole enää kesken. TIEDOSTON on oltava tavallinen\n"
      "          tiedosto; se avataan kerran, joten sen poistaminen kesken ei\n"
      "          haittaa. Näkyy palvellessaan lähiverkossa (DNS-SD, Avahi).\n"
      "          Useampi POLKU tai kansio lähtee yhtenä siirtona Vilkkula-\n"
      "          vastaanottajalle: tiedostot ja kansiot nimineen, tyhjät\n"
      "          kansiot, oikeudet (rwx) ja muutosajat. Symbolisia linkkejä ei\n"
      "          seurata eikä lähetetä, eikä laitteita, putkia tai pistokkeita;\n"
      "          ohitetut luetellaan syineen. Vastaanottajalle, joka ei ole\n"
      "          Vilkkula, voi lähettää vain yhden tiedoston: send päättyy\n"
      "          silloin paluuarvolla 2.\n"
      "  --port N            kuunneltava portti (oletus 2000)\n"
      "  --keep-serving      palvelee uusia vastaanottajia, kunnes Ctrl-C\n"
      "                      lopettaa\n"
      "  --timeout S         lopettaa siirron vastaanottajalle, joka ei ole\n"
      "                      pyytänyt mitään S sekuntiin (oletus 60)\n"
      "  --no-verify         ei tarkistussummaa (SHA-256) Vilkkula-vastaanottajille\n"
      "  --retry-for S       odottaa S sekuntia (oletus 600), että vastaanottaja,\n"
      "                      jonka yhteys katkesi, palaa jatkamaan\n"
      "  --name NIMI         nimi, jolla lähettäjä näkyy lähiverkossa (oletus\n"
      "                      koneen nimi; toisen jo käyttämä nimi saa perään\n"
      "                      numeron)\n"
      "\n"
      "receive   Yhdistää lähettäjään, ottaa vastaan ensimmäisen tarjotun\n"
      "          tiedoston ja päättyy, kun tiedosto on valmis. Vilkkula-\n"
      "          lähettäjältä kansioon tallennettava tiedosto on nimellä\n"
      "          NIMI.part, kunnes se on kokonaan tullut ja tarkistettu; löytyvä\n"
      "          NIMI.part jatketaan itsestään. Onnistuneen tarkistuksen SHA-256\n"
      "          tulostetaan vakiotulosteeseen kuten sha256sum sen tulostaa.\n"
      "          Useat tiedostot ja kansiot tallennetaan kansioon POLKU\n"
      "          omilla nimillään, kukin NIMI.part-nimisenä, kunnes se on\n"
      "          tarkistettu; mitään ei luoda kansion ulkopuolelle eikä\n"
      "          symbolisen linkin kautta.\n"
      "  --host OSOITE|NIMI  lähettäjän osoite, tai nimi, jolla lähettäjä näkyy\n"
      "                      lähiverkossa (muuten koneen nimenä). Ilman tätä\n"
      "                      etsitään lähiverkon lähettäjiä: ainoaan löytyneeseen\n"
      "                      yhdistetään, useammasta luetellaan nimet.\n"
      "  --port N            lähettäjän portti osoitteelle (oletus 2000); nimellä\n"
      "                      löytyneen lähettäjän portti tulee sen mukana\n"
      "  --wait S            etsii lähettäjiä enintään S sekuntia (oletus 3)\n"
      "  --output POLKU      tallennuskansio tai -tiedosto (oletus nykyinen kansio).\n"
      "                      Kansioon tallennetaan tarjotulla nimellä; samanniminen\n"
      "                      tiedosto korvataan vain valinnalla --overwrite, eikä\n"
      "                      symbolisen linkin kautta tallenneta koskaan. Itse\n"
      "                      nimetty tiedosto korvataan. Myös vakiotuloste\n"
      "                      (/dev/stdout) tai laite käy.\n"
      "  --packet-size N     pyydetty pakettikoko tavuina lähettäjältä, joka ei\n"
      "                      ole Vilkkula (oletus 4194304)\n"
      "  --user NIMI         käyttäjänimi (oletus User1)\n"
      "  --room HUONE        huone (oletus Room1)\n"
      "  --resume OSITTAINEN jatkaa katkennutta latausta: loppuosa liitetään\n"
      "                      tiedoston OSITTAINEN loppuun\n"
      "  --overwrite         korvaa kansiossa jo olevan samannimisen tiedoston;\n"
      "                      kansioita vastaanotettaessa käyttää myös olemassa\n"
      "                      olevaa samannimistä kansiota (muuten varattu nimi\n"
      "                      saa perään numeron: \"kuvat (2)\")\n"
      "  --timeout S         luovuttaa, kun lähettäjältä ei ole tullut tavuakaan\n"
      "                      S sekuntiin yhteyttä avattaessa tai tiedoston\n"
      "                      tullessa (oletus 60); tarjousta tai vastausta\n"
      "                      jatkopyyntöön odotetaan ilman aikarajaa\n"
      "  --no-verify         ei tarkistussummaa (SHA-256) Vilkkula-lähettäjältä\n"
      "  --retry-for S       kun yhteys Vilkkula-lähettäjään katkeaa kesken\n"
      "                      latauksen, yhdistää uudelleen ja jatkaa S sekunnin\n"
      "                      ajan (oletus 600; 0 ei yritä)\n"
      "\n"
      "list      Etsii lähiverkon Vilkkula-lähettäjiä ja tulostaa löytyneet\n"
      "          vakiotulosteeseen riveittäin: NIMI, sarkain, OSOITE, sarkain,\n"
      "          PORTTI.\n"
      "  --wait S            etsintäaika sekunteina (oletus 3)\n"
      "\n"
      "Ctrl-C keskeyttää vastaanoton; osittainen tiedosto säilyy ja latausta voi\n"
      "jatkaa valinnalla --resume. Ctrl-C lopettaa myös lähettämisen.\n"
      "\n"
      "Paluuarvo: 0 onnistui, 1 siirto epäonnistui, 2 virheellinen komento\n"
      "(myös lähetettävä tiedosto, joka ei ole tavallinen tiedosto), 130\n"
      "keskeytetty. Ctrl-C:llä lopetettu send palauttaa 0, jos ainakin yksi\n"
      "vastaanottaja sai koko tiedoston. list palauttaa 0 myös, kun lähettäjiä\n"
      "ei löytynyt; receive ilman valintaa --host palauttaa 1, kun ei löytynyt\n"
      "yhtään, ja 2, kun löytyi useita. Ilman Avahia (avahi-daemon) etsiminen\n"
      "ei ole käytettävissä: list ja receive ilman valintaa --host palauttavat 1.\n");
}

QString VersionText() { return QStringLiteral("vilkkula-cli %1\n").arg(QLatin1String(kFileVersion)); }

}  // namespace vilkkula::cli
