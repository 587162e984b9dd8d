<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fi_FI">
<context>
    <name>CommandLine</name>
    <message>
        <source>serves also receivers that are not Vilkkula, in clear text (otherwise they are refused: someone in between could pose as one)</source>
        <translation>palvelee myös vastaanottajia, jotka eivät ole Vilkkula, salaamatta (muuten ne torjutaan: välissä oleva voisi esiintyä sellaisena)</translation>
    </message>
    <message>
        <source>forgets the pair NAME: the next connection with it needs the code</source>
        <translation>unohtaa parin NIMI: seuraava yhteys siihen tarvitsee koodin</translation>
    </message>
    <message>
        <source>Lists the pairs remembered, one a line: NAME, tab, ADDRESS. A pair is remembered from its first connection made private with the code; the two need no code after it.</source>
        <translation>Luettelee muistetut parit riveittäin: NIMI, sarkain, OSOITE. Pari muistetaan ensimmäisestä koodilla salatusta yhteydestä, eikä kaksikko sen jälkeen tarvitse koodia.</translation>
    </message>
    <message>
        <source>Between two Vilkkula programs the connection is private (TLS 1.3). send shows a code of 6 digits (&quot;Code:&quot;), which receive asks for when the sender is not a remembered pair; VILKKULA_CODE in the environment gives the code to either. The code is never given on the command line.</source>
        <translation>Kahden Vilkkulan välinen yhteys on salattu (TLS 1.3). send näyttää kuusinumeroisen koodin (&quot;Koodi:&quot;), jonka receive kysyy, kun lähettäjä ei ole muistettu pari; VILKKULA_CODE ympäristössä antaa koodin kummallekin. Komentorivillä koodia ei anneta koskaan.</translation>
    </message>
    <message>
        <source>N</source>
        <translation>N</translation>
    </message>
    <message>
        <source>port to listen on (default 2000)</source>
        <translation>kuunneltava portti (oletus 2000)</translation>
    </message>
    <message>
        <source>serves further receivers until Ctrl-C ends it</source>
        <translation>palvelee uusia vastaanottajia, kunnes Ctrl-C lopettaa</translation>
    </message>
    <message>
        <source>S</source>
        <translation>S</translation>
    </message>
    <message>
        <source>ends the transfer to a receiver that has asked for nothing for S seconds (default 60)</source>
        <translation>lopettaa siirron vastaanottajalle, joka ei ole pyytänyt mitään S sekuntiin (oletus 60)</translation>
    </message>
    <message>
        <source>no checksum (SHA-256) with Vilkkula receivers</source>
        <translation>ei tarkistussummaa (SHA-256) Vilkkula-vastaanottajille</translation>
    </message>
    <message>
        <source>waits S seconds (default 600) for a receiver whose connection broke to come back and resume</source>
        <translation>odottaa S sekuntia (oletus 600), että vastaanottaja, jonka yhteys katkesi, palaa jatkamaan</translation>
    </message>
    <message>
        <source>NAME</source>
        <translation>NIMI</translation>
    </message>
    <message>
        <source>the name the sender is seen under in the local network (default the computer&apos;s name; a name another already uses gets a number after it)</source>
        <translation>nimi, jolla lähettäjä näkyy lähiverkossa (oletus koneen nimi; toisen jo käyttämä nimi saa perään numeron)</translation>
    </message>
    <message>
        <source>ADDRESS|NAME</source>
        <translation>OSOITE|NIMI</translation>
    </message>
    <message>
        <source>the sender&apos;s address, or the name it is seen under in the local network (otherwise as a host name). Without it the local network is searched: the one sender found is connected to, the names of several are listed.</source>
        <translation>lähettäjän osoite, tai nimi, jolla lähettäjä näkyy lähiverkossa (muuten koneen nimenä). Ilman tätä etsitään lähiverkon lähettäjiä: ainoaan löytyneeseen yhdistetään, useammasta luetellaan nimet.</translation>
    </message>
    <message>
        <source>the sender&apos;s port for an address (default 2000); a sender found by name brings its own</source>
        <translation>lähettäjän portti osoitteelle (oletus 2000); nimellä löytyneen lähettäjän portti tulee sen mukana</translation>
    </message>
    <message>
        <source>looks for senders for at most S seconds (default 3)</source>
        <translation>etsii lähettäjiä enintään S sekuntia (oletus 3)</translation>
    </message>
    <message>
        <source>PATH</source>
        <translation>POLKU</translation>
    </message>
    <message>
        <source>folder or file to save to (default the current folder). Into a folder the file goes under the offered name; a file of that name is replaced only with --overwrite, and nothing is ever saved through a symbolic link. A file named here is replaced. Standard output (/dev/stdout) or a device will do too.</source>
        <translation>tallennuskansio tai -tiedosto (oletus nykyinen kansio). Kansioon tallennetaan tarjotulla nimellä; samanniminen tiedosto korvataan vain valinnalla --overwrite, eikä symbolisen linkin kautta tallenneta koskaan. Itse nimetty tiedosto korvataan. Myös vakiotuloste (/dev/stdout) tai laite käy.</translation>
    </message>
    <message>
        <source>packet size in bytes asked of a sender that is not Vilkkula (default 4194304)</source>
        <translation>pyydetty pakettikoko tavuina lähettäjältä, joka ei ole Vilkkula (oletus 4194304)</translation>
    </message>
    <message>
        <source>user name (default User1)</source>
        <translation>käyttäjänimi (oletus User1)</translation>
    </message>
    <message>
        <source>ROOM</source>
        <translation>HUONE</translation>
    </message>
    <message>
        <source>room (default Room1)</source>
        <translation>huone (oletus Room1)</translation>
    </message>
    <message>
        <source>PARTIAL</source>
        <translation>OSITTAINEN</translation>
    </message>
    <message>
        <source>continues a broken download: the rest is appended to the file PARTIAL</source>
        <translation>jatkaa katkennutta latausta: loppuosa liitetään tiedoston OSITTAINEN loppuun</translation>
    </message>
    <message>
        <source>replaces a file of the same name already in the folder</source>
        <translation>korvaa kansiossa jo olevan samannimisen tiedoston</translation>
    </message>
    <message>
        <source>gives up when not one byte has come from the sender for S seconds while connecting or while the file comes (default 60); an offer or an answer to a resume request is waited for without a limit</source>
        <translation>luovuttaa, kun lähettäjältä ei ole tullut tavuakaan S sekuntiin yhteyttä avattaessa tai tiedoston tullessa (oletus 60); tarjousta tai vastausta jatkopyyntöön odotetaan ilman aikarajaa</translation>
    </message>
    <message>
        <source>no checksum (SHA-256) with a Vilkkula sender</source>
        <translation>ei tarkistussummaa (SHA-256) Vilkkula-lähettäjältä</translation>
    </message>
    <message>
        <source>when the connection to a Vilkkula sender breaks during the download, reconnects and resumes for S seconds (default 600; 0 does not try)</source>
        <translation>kun yhteys Vilkkula-lähettäjään katkeaa kesken latauksen, yhdistää uudelleen ja jatkaa S sekunnin ajan (oletus 600; 0 ei yritä)</translation>
    </message>
    <message>
        <source>how long to look, in seconds (default 3)</source>
        <translation>etsintäaika sekunteina (oletus 3)</translation>
    </message>
    <message>
        <source>nothing on standard error but errors; standard output as without it</source>
        <translation>vakiovirheeseen vain virheet; vakiotuloste kuten ilman tätä</translation>
    </message>
    <message>
        <source>invalid port: %1 (1-65535)</source>
        <translation>virheellinen portti: %1 (1-65535)</translation>
    </message>
    <message>
        <source>%1 may not be empty</source>
        <translation>%1 ei saa olla tyhjä</translation>
    </message>
    <message>
        <source>invalid value of %1: %2 (%3-%4)</source>
        <translation>virheellinen %1: %2 (%3-%4)</translation>
    </message>
    <message>
        <source>invalid name: %1</source>
        <translation>virheellinen nimi: %1</translation>
    </message>
    <message>
        <source>unknown option: %1</source>
        <translation>tuntematon valinta: %1</translation>
    </message>
    <message>
        <source>option %1 takes no value</source>
        <translation>valinta %1 ei ota arvoa</translation>
    </message>
    <message>
        <source>option %1 needs a value</source>
        <translation>valinta %1 tarvitsee arvon</translation>
    </message>
    <message>
        <source>give a command: send, receive or list (see --help)</source>
        <translation>anna komento: send, receive tai list (ks. --help)</translation>
    </message>
    <message>
        <source>no completion for the shell %1 (bash, zsh or fish)</source>
        <translation>komentotulkille %1 ei ole täydennystä (bash, zsh tai fish)</translation>
    </message>
    <message>
        <source>unknown command: %1 (see --help)</source>
        <translation>tuntematon komento: %1 (ks. --help)</translation>
    </message>
    <message>
        <source>give the file to send</source>
        <translation>anna lähetettävä tiedosto</translation>
    </message>
    <message>
        <source>extra argument: %1</source>
        <translation>ylimääräinen argumentti: %1</translation>
    </message>
    <message>
        <source>Usage:</source>
        <translation>Käyttö:</translation>
    </message>
    <message>
        <source>  vilkkula-cli send PATH... [OPTION...]
  vilkkula-cli receive [OPTION...]
  vilkkula-cli list [OPTION...]
  vilkkula-cli pairs [OPTION...]
  vilkkula-cli --help | --version | --completion bash|zsh|fish
</source>
        <translation>  vilkkula-cli send POLKU... [VALINTA...]
  vilkkula-cli receive [VALINTA...]
  vilkkula-cli list [VALINTA...]
  vilkkula-cli pairs [VALINTA...]
  vilkkula-cli --help | --version | --completion bash|zsh|fish
</translation>
    </message>
    <message>
        <source>Sends a file to another computer over TCP/IPv4, receives it and continues a broken download. Speaks the same language as the Vilkkula window.</source>
        <translation>Lähettää tiedoston toiselle koneelle TCP/IPv4:n yli, vastaanottaa sen ja jatkaa katkennutta latausta. Puhuu samaa kieltä kuin Vilkkula-ikkuna.</translation>
    </message>
    <message>
        <source>When both ends are Vilkkula, the file may be of any size, it streams at the full speed of the connection, its SHA-256 is checked at both ends, and a broken download goes on by itself, checked.</source>
        <translation>Kun molemmissa päissä on Vilkkula, tiedoston koko voi olla mikä tahansa, tiedosto virtaa yhteyden täydellä nopeudella, sen SHA-256 tarkistetaan molemmissa päissä ja katkennut lataus jatkuu itsestään tarkistettuna.</translation>
    </message>
    <message>
        <source>Connects to a sender, takes the first file offered and ends when the file is complete. From a Vilkkula sender a file saved into a folder is called NAME.part until it has all come and been checked; a NAME.part found is continued by itself. The SHA-256 of a successful check goes to standard output as sha256sum prints it.</source>
        <translation>Yhdistää lähettäjään, ottaa vastaan ensimmäisen tarjotun tiedoston ja päättyy, kun tiedosto on valmis. Vilkkula-lähettäjältä kansioon tallennettava tiedosto on nimellä NIMI.part, kunnes se on kokonaan tullut ja tarkistettu; löytyvä NIMI.part jatketaan itsestään. Onnistuneen tarkistuksen SHA-256 tulostetaan vakiotulosteeseen kuten sha256sum sen tulostaa.</translation>
    </message>
    <message>
        <source>Looks for Vilkkula senders in the local network and prints those found on standard output, one a line: NAME, tab, ADDRESS, tab, PORT.</source>
        <translation>Etsii lähiverkon Vilkkula-lähettäjiä ja tulostaa löytyneet vakiotulosteeseen riveittäin: NIMI, sarkain, OSOITE, sarkain, PORTTI.</translation>
    </message>
    <message>
        <source>Options of every command:</source>
        <translation>Kaikkien komentojen valinnat:</translation>
    </message>
    <message>
        <source>Ctrl-C interrupts receiving; the partial file is kept and the download can be continued with --resume. Ctrl-C also ends sending.</source>
        <translation>Ctrl-C keskeyttää vastaanoton; osittainen tiedosto säilyy ja latausta voi jatkaa valinnalla --resume. Ctrl-C lopettaa myös lähettämisen.</translation>
    </message>
    <message>
        <source>Exit status: 0 success, 1 the transfer failed, 2 a wrong command (also a file to send that is not a regular file), 130 interrupted. A send ended with Ctrl-C returns 0 if at least one receiver got the whole file. list returns 0 also when no sender was found; receive without --host returns 1 when none was found and 2 when several were. Without Avahi (avahi-daemon) finding senders is unavailable: list and receive without --host return 1.</source>
        <translation>Paluuarvo: 0 onnistui, 1 siirto epäonnistui, 2 virheellinen komento (myös lähetettävä tiedosto, joka ei ole tavallinen tiedosto), 130 keskeytetty. Ctrl-C:llä lopetettu send palauttaa 0, jos ainakin yksi vastaanottaja sai koko tiedoston. list palauttaa 0 myös, kun lähettäjiä ei löytynyt; receive ilman valintaa --host palauttaa 1, kun ei löytynyt yhtään, ja 2, kun löytyi useita. Ilman Avahia (avahi-daemon) etsiminen ei ole käytettävissä: list ja receive ilman valintaa --host palauttavat 1.</translation>
    </message>
    <message>
        <source>The language follows the locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): Finnish when it begins with &quot;fi&quot;, English otherwise.</source>
        <translation>Kieli seuraa maa-asetusta (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): suomi, kun se alkaa &quot;fi&quot;, muuten englanti.</translation>
    </message>
    <message>
        <source>Listens on every local IPv4 address and offers FILE to every receiver that registers (each under its own user name). Answers resume requests by itself. Ends once a receiver has the whole file and no other transfer runs. FILE must be a regular file; it is opened once, so removing it meanwhile does no harm. While serving it is seen in the local network (DNS-SD, Avahi). Once a receiver has checked the file, its SHA-256 goes to standard output as sha256sum prints it.</source>
        <translation>Kuuntelee kaikissa paikallisissa IPv4-osoitteissa ja tarjoaa TIEDOSTON jokaiselle rekisteröityneelle vastaanottajalle (kukin omalla käyttäjänimellään). Vastaa jatkopyyntöihin itse. Päättyy, kun joku vastaanottaja on saanut koko tiedoston eikä muita siirtoja ole enää kesken. TIEDOSTON on oltava tavallinen tiedosto; se avataan kerran, joten sen poistaminen kesken ei haittaa. Näkyy palvellessaan lähiverkossa (DNS-SD, Avahi). Kun vastaanottaja on tarkistanut tiedoston, sen SHA-256 tulostetaan vakiotulosteeseen kuten sha256sum sen tulostaa.</translation>
    </message>
    <message>
        <source>Several paths, or a folder, go as one transfer to a Vilkkula receiver: the files and folders under their names, empty folders too, with their permission bits (rwx) and modification times. Symbolic links are neither followed nor sent, nor are devices, FIFOs and sockets; each path skipped is listed with the reason. Only one file can go to a receiver that is not Vilkkula: send then ends with 2.</source>
        <translation>Useampi POLKU tai kansio lähtee yhtenä siirtona Vilkkula-vastaanottajalle: tiedostot ja kansiot nimineen, tyhjät kansiot myös, oikeuksineen (rwx) ja muutosaikoineen. Symbolisia linkkejä ei seurata eikä lähetetä, eikä laitteita, putkia tai pistokkeita; jokainen ohitettu polku luetellaan syineen. Vastaanottajalle, joka ei ole Vilkkula, voi lähettää vain yhden tiedoston: send päättyy silloin paluuarvolla 2.</translation>
    </message>
    <message>
        <source>Several files and folders are saved into the folder --output under their own names, each file as NAME.part until it is checked; a name taken there gets a number (&quot;kuvat (2)&quot;) unless --overwrite is given. Nothing is created outside the folder nor through a symbolic link.</source>
        <translation>Useat tiedostot ja kansiot tallennetaan kansioon --output omilla nimillään, kukin tiedosto NIMI.part-nimisenä, kunnes se on tarkistettu; varattu nimi saa perään numeron (&quot;kuvat (2)&quot;), ellei --overwrite ole annettu. Mitään ei luoda kansion ulkopuolelle eikä symbolisen linkin kautta.</translation>
    </message>
    <message>
        <source>events as JSON objects on standard output, one a line, and no progress on standard error</source>
        <translation>tapahtumat JSON-olioina vakiotulosteeseen, yksi riviä kohden, eikä edistymistä vakiovirheeseen</translation>
    </message>
    <message>
        <source>--json writes to standard output; save the file elsewhere</source>
        <translation>--json kirjoittaa vakiotulosteeseen; tallenna tiedosto muualle</translation>
    </message>
</context>
<context>
    <name>DownloadFile</name>
    <message>
        <source>cannot create the file: %1 (%2)</source>
        <translation>tiedostoa ei voi luoda: %1 (%2)</translation>
    </message>
    <message>
        <source>%1 exists and is not a regular file; nothing is saved into it</source>
        <translation>%1 on olemassa eikä ole tavallinen tiedosto; siihen ei tallenneta</translation>
    </message>
    <message>
        <source>%1 is a symbolic link; nothing is saved through it</source>
        <translation>%1 on symbolinen linkki; sen kautta ei tallenneta</translation>
    </message>
    <message>
        <source>the file already exists: %1; continue the download with --resume or replace the file with --overwrite</source>
        <translation>tiedosto on jo olemassa: %1; jatka latausta valinnalla --resume tai korvaa tiedosto valinnalla --overwrite</translation>
    </message>
    <message>
        <source>another download is already writing the file %1; nothing is saved into it</source>
        <translation>tiedostoa %1 kirjoittaa jo toinen lataus; siihen ei tallenneta</translation>
    </message>
    <message>
        <source>%1 is a named pipe (FIFO) that nobody reads; nothing is saved into it</source>
        <translation>%1 on nimetty putki (FIFO), jota kukaan ei lue; siihen ei tallenneta</translation>
    </message>
    <message>
        <source>cannot open the partial file: %1 (%2)</source>
        <translation>osittaista tiedostoa ei voi avata: %1 (%2)</translation>
    </message>
    <message>
        <source>another download is already writing the partial file %1; it cannot be continued now</source>
        <translation>osittaista tiedostoa %1 kirjoittaa jo toinen lataus; sitä ei voi nyt jatkaa</translation>
    </message>
</context>
<context>
    <name>Manual</name>
    <message>
        <source>NAME</source>
        <translation>NIMI</translation>
    </message>
    <message>
        <source>send and receive a file over TCP/IPv4 from a terminal</source>
        <translation>tiedoston lähetys ja vastaanotto TCP/IPv4:n yli komentoriviltä</translation>
    </message>
    <message>
        <source>SYNOPSIS</source>
        <translation>YLEISKATSAUS</translation>
    </message>
    <message>
        <source>DESCRIPTION</source>
        <translation>KUVAUS</translation>
    </message>
    <message>
        <source>OPTIONS</source>
        <translation>VALITSIMET</translation>
    </message>
    <message>
        <source>shows the help and ends</source>
        <translation>näyttää ohjeen ja päättyy</translation>
    </message>
    <message>
        <source>shows the version and ends</source>
        <translation>näyttää version ja päättyy</translation>
    </message>
    <message>
        <source>prints the completion script of the shell</source>
        <translation>tulostaa komentotulkin täydennysskriptin</translation>
    </message>
    <message>
        <source>EXIT STATUS</source>
        <translation>PALUUARVO</translation>
    </message>
    <message>
        <source>ENVIRONMENT</source>
        <translation>YMPÄRISTÖ</translation>
    </message>
    <message>
        <source>SEE ALSO</source>
        <translation>KATSO MYÖS</translation>
    </message>
</context>
<context>
    <name>PairList</name>
    <message>
        <source>the pair %1 is not remembered</source>
        <translation>paria %1 ei muisteta</translation>
    </message>
    <message>
        <source>The pair %1 was forgotten; the next connection with it needs the code.</source>
        <translation>Pari %1 unohdettiin; seuraava yhteys siihen tarvitsee koodin.</translation>
    </message>
</context>
<context>
    <name>ProgressBoard</name>
    <message>
        <source>%1 B</source>
        <translation>%1 t</translation>
    </message>
    <message>
        <source>%1 KiB</source>
        <translation>%1 kt</translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <translation>%1 Mt</translation>
    </message>
    <message>
        <source>%1 GiB</source>
        <translation>%1 Gt</translation>
    </message>
    <message>
        <source>%1 TiB</source>
        <translation>%1 Tt</translation>
    </message>
</context>
<context>
    <name>SenderSearch</name>
    <message>
        <source>finding senders is unavailable (Avahi: %1)</source>
        <translation>lähettäjien etsiminen ei ole käytettävissä (Avahi: %1)</translation>
    </message>
</context>
<context>
    <name>TreeTotals</name>
    <message numerus="yes">
        <source>files: %n, %1</source>
        <translation>
            <numerusform>%n tiedosto, %1</numerusform>
            <numerusform>%n tiedostoa, %1</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>vilkkula::cli::FileReceiver</name>
    <message>
        <source>Code: </source>
        <translation>Koodi: </translation>
    </message>
    <message>
        <source>The connection to the sender %1 is private, keyed with the code; the pair is remembered.</source>
        <translation>Yhteys lähettäjään %1 on salattu koodilla; pari muistetaan.</translation>
    </message>
    <message>
        <source>The connection to the sender %1 is private (a remembered pair).</source>
        <translation>Yhteys lähettäjään %1 on salattu (muistettu pari).</translation>
    </message>
    <message>
        <source>The pair could not be remembered: %1</source>
        <translation>Paria ei voitu muistaa: %1</translation>
    </message>
    <message>
        <source>wrong code: the sender %1 did not take it; nothing was received</source>
        <translation>väärä koodi: lähettäjä %1 ei hyväksynyt sitä; mitään ei vastaanotettu</translation>
    </message>
    <message>
        <source>the sender %1 asks for a code: give it in the environment variable VILKKULA_CODE or receive in a terminal</source>
        <translation>lähettäjä %1 vaatii koodin: anna se ympäristömuuttujassa VILKKULA_CODE tai aja vastaanotto päätteessä</translation>
    </message>
    <message>
        <source>the sender %1 came with another key than the remembered pair: the connection was refused. If the computer was installed again, forget the pair: vilkkula-cli pairs --forget %1</source>
        <translation>lähettäjä %1 tuli eri avaimella kuin muistettu pari: yhteys torjuttiin. Jos kone on asennettu uudelleen, unohda pari: vilkkula-cli pairs --forget %1</translation>
    </message>
    <message>
        <source>the sender %1 remembers this receiver with another key and refused the connection</source>
        <translation>lähettäjä %1 muistaa tämän vastaanottajan eri avaimella ja torjui yhteyden</translation>
    </message>
    <message>
        <source>the sender %1 does not remember this pair; forget it (vilkkula-cli pairs --forget %1) and give the code</source>
        <translation>lähettäjä %1 ei muista tätä paria; unohda se (vilkkula-cli pairs --forget %1) ja anna koodi</translation>
    </message>
    <message>
        <source>the sender %1 refused the private connection (%2)</source>
        <translation>lähettäjä %1 torjui salatun yhteyden (%2)</translation>
    </message>
    <message>
        <source>the private connection to the sender %1 failed: %2</source>
        <translation>salattu yhteys lähettäjään %1 epäonnistui: %2</translation>
    </message>
    <message>
        <source>the sender at %1 does not make the connection private, though the pair %2 is remembered there: the connection was refused</source>
        <translation>lähettäjä osoitteessa %1 ei salaa yhteyttä, vaikka siellä on muistettu pari %2: yhteys torjuttiin</translation>
    </message>
    <message>
        <source>The connection to the sender %1 is not private.</source>
        <translation>Yhteys lähettäjään %1 ei ole salattu.</translation>
    </message>
    <message>
        <source>File error! Either you have downloaded the whole file or the sender does not know the file.</source>
        <translation>Tiedostovirhe! Olet joko ladannut koko tiedoston tai serveri ei tunnista tiedostoa.</translation>
    </message>
    <message>
        <source>the connection to the sender broke and did not come back in %1 seconds</source>
        <translation>yhteys lähettäjään katkesi eikä palannut %1 sekunnissa</translation>
    </message>
    <message>
        <source>Connected to the sender %1 on port %2.</source>
        <translation>Yhteys lähettäjään %1 portissa %2.</translation>
    </message>
    <message>
        <source>the sender reconnected to does not continue the download by itself</source>
        <translation>lähettäjä, johon yhdistettiin uudelleen, ei jatka latausta itsestään</translation>
    </message>
    <message>
        <source>The connection is back; asking to continue from %1.</source>
        <translation>Yhteys palasi; pyydetään jatkamaan kohdasta %1.</translation>
    </message>
    <message>
        <source>the sender refused the registration: the user name is already in use</source>
        <translation>lähettäjä hylkäsi rekisteröitymisen: käyttäjänimi on jo käytössä</translation>
    </message>
    <message>
        <source>the sender did not let this receiver in</source>
        <translation>lähettäjä ei päästänyt sisään</translation>
    </message>
    <message>
        <source>the sender closed the connection</source>
        <translation>lähettäjä katkaisi yhteyden</translation>
    </message>
    <message>
        <source>host not found: %1</source>
        <translation>isäntää ei löytynyt: %1</translation>
    </message>
    <message>
        <source>connection error: %1</source>
        <translation>yhteysvirhe: %1</translation>
    </message>
    <message>
        <source>; give the sender&apos;s address with --host</source>
        <translation>; anna lähettäjän osoite valinnalla --host</translation>
    </message>
    <message>
        <source>Looking for senders in the local network...</source>
        <translation>Etsitään lähettäjiä lähiverkosta...</translation>
    </message>
    <message numerus="yes">
        <source>no sender found in the local network in %n s; give the sender&apos;s address with --host</source>
        <translation>
            <numerusform>lähiverkosta ei löytynyt lähettäjiä %n sekunnissa; anna lähettäjän osoite valinnalla --host</numerusform>
            <numerusform>lähiverkosta ei löytynyt lähettäjiä %n sekunnissa; anna lähettäjän osoite valinnalla --host</numerusform>
        </translation>
    </message>
    <message>
        <source>Several senders found in the local network:</source>
        <translation>Lähiverkosta löytyi useita lähettäjiä:</translation>
    </message>
    <message>
        <source>choose the sender with --host NAME</source>
        <translation>valitse lähettäjä valinnalla --host NIMI</translation>
    </message>
    <message>
        <source>Found the sender %1.</source>
        <translation>Löytyi lähettäjä %1.</translation>
    </message>
    <message>
        <source>Connecting to %1 port %2...</source>
        <translation>Yhdistetään %1 porttiin %2...</translation>
    </message>
    <message>
        <source>%1 / %2 bytes</source>
        <translation>%1 / %2 tavua</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 tavua</translation>
    </message>
    <message>
        <source>; the unfinished file was kept: %1 (%2); receiving again into the same folder continues it</source>
        <translation>; keskeneräinen tiedosto säilytettiin: %1 (%2); uusi vastaanotto samaan kansioon jatkaa sitä</translation>
    </message>
    <message>
        <source>; the partial file was kept: %1 (%2); the download can be continued with --resume</source>
        <translation>; osittainen tiedosto säilytettiin: %1 (%2); latausta voi jatkaa valinnalla --resume</translation>
    </message>
    <message>
        <source>interrupted</source>
        <translation>keskeytetty</translation>
    </message>
    <message>
        <source>Interrupting; asking the sender to stop...</source>
        <translation>Keskeytetään; pyydetään lähettäjää lopettamaan...</translation>
    </message>
    <message>
        <source>Nothing has come from the sender for %1 seconds; reconnecting.</source>
        <translation>Lähettäjältä ei ole tullut mitään %1 sekuntiin; yhdistetään uudelleen.</translation>
    </message>
    <message>
        <source>nothing has come from the sender for %1 seconds; giving up</source>
        <translation>lähettäjältä ei ole tullut mitään %1 sekuntiin; luovutetaan</translation>
    </message>
    <message>
        <source>the offered file&apos;s name will not do: &quot;%1&quot;</source>
        <translation>tarjotun tiedoston nimi ei kelpaa: &quot;%1&quot;</translation>
    </message>
    <message>
        <source>Declining the offer: %1</source>
        <translation>Hylätään tarjous: %1</translation>
    </message>
    <message>
        <source>A new file to download: Size: %1 Name: %2</source>
        <translation>Uusi tiedosto ladattavana: Koko: %1 Nimi: %2</translation>
    </message>
    <message>
        <source>invalid file size: %1</source>
        <translation>virheellinen tiedoston koko: %1</translation>
    </message>
    <message>
        <source>Saving: %1</source>
        <translation>Tallennetaan: %1</translation>
    </message>
    <message>
        <source>the sender sent file data before a transfer was agreed; nothing was written to the file</source>
        <translation>lähettäjä lähetti tiedostodataa ennen kuin siirto oli sovittu; tiedostoon ei kirjoitettu mitään</translation>
    </message>
    <message>
        <source>writing to the file failed: %1 (%2)</source>
        <translation>tiedostoon kirjoittaminen epäonnistui: %1 (%2)</translation>
    </message>
    <message>
        <source>the file was removed or replaced while it was received: %1</source>
        <translation>tiedosto poistettiin tai korvattiin kesken vastaanoton: %1</translation>
    </message>
    <message>
        <source>closing the file failed: %1 (%2)</source>
        <translation>tiedoston sulkeminen epäonnistui: %1 (%2)</translation>
    </message>
    <message>
        <source>the sender sent more than it announced: %1 (%2 bytes, announced %3)</source>
        <translation>lähettäjä lähetti enemmän kuin ilmoitti: %1 (%2 tavua, ilmoitettu %3)</translation>
    </message>
    <message>
        <source>the file is incomplete: %1 (%2 / %3 bytes)</source>
        <translation>tiedosto jäi vajaaksi: %1 (%2 / %3 tavua)</translation>
    </message>
    <message>
        <source>File received: %1</source>
        <translation>Tiedosto vastaanotettu: %1</translation>
    </message>
    <message>
        <source>the sender stopped sending in the middle of the file</source>
        <translation>lähettäjä lopetti lähettämisen kesken tiedoston</translation>
    </message>
    <message>
        <source>the connection to the sender broke</source>
        <translation>yhteys lähettäjään katkesi</translation>
    </message>
    <message>
        <source>Asking to continue the download of %1 from %2.</source>
        <translation>Pyydetään jatkamaan tiedoston %1 latausta kohdasta %2.</translation>
    </message>
    <message>
        <source>The sender will not continue the download.</source>
        <translation>Serveri ei suostu jatkamaan tiedoston lataamista.</translation>
    </message>
    <message>
        <source>the sender&apos;s answer to the resume request was malformed</source>
        <translation>lähettäjän vastaus jatkopyyntöön oli viallinen</translation>
    </message>
    <message>
        <source>The sender agreed to continue the download.</source>
        <translation>Serveri suostui jatkamaan tiedoston lataamista.</translation>
    </message>
    <message>
        <source>the file already exists: %1; replace it with --overwrite</source>
        <translation>tiedosto on jo olemassa: %1; korvaa se valinnalla --overwrite</translation>
    </message>
    <message>
        <source>Continuing the unfinished download: %1 (%2 bytes).</source>
        <translation>Jatketaan keskeneräistä latausta: %1 (%2 tavua).</translation>
    </message>
    <message>
        <source>Saving: %1 (as %2 until complete)</source>
        <translation>Tallennetaan: %1 (kesken nimellä %2)</translation>
    </message>
    <message>
        <source>cannot read the partial file: %1 (%2)</source>
        <translation>osittaista tiedostoa ei voi lukea: %1 (%2)</translation>
    </message>
    <message>
        <source>The sender continues from %1.</source>
        <translation>Lähettäjä jatkaa kohdasta %1.</translation>
    </message>
    <message>
        <source>the file&apos;s checksum does not match the sender&apos;s file: it was damaged in transit; the file was kept: %1</source>
        <translation>tiedoston tarkistussumma ei täsmää lähettäjän tiedostoon: se vioittui siirron aikana; tiedosto säilytettiin: %1</translation>
    </message>
    <message>
        <source>the sender could not read its file</source>
        <translation>lähettäjä ei voinut lukea tiedostoaan</translation>
    </message>
    <message>
        <source>the sender broke the rules of the transfer (%1)</source>
        <translation>lähettäjä rikkoi siirron sääntöjä (%1)</translation>
    </message>
    <message>
        <source>the sender&apos;s file has changed, so the partial file %1 cannot be continued</source>
        <translation>lähettäjän tiedosto on muuttunut, joten osittaista tiedostoa %1 ei voi jatkaa</translation>
    </message>
    <message>
        <source>the sender is already sending to this receiver</source>
        <translation>lähettäjä lähettää jo tälle vastaanottajalle</translation>
    </message>
    <message>
        <source>the sender cannot read its file</source>
        <translation>lähettäjä ei voi lukea tiedostoaan</translation>
    </message>
    <message>
        <source>cannot rename the finished file to %1 (%2); it is kept as %3</source>
        <translation>valmista tiedostoa ei voi nimetä %1 (%2); se on tallessa nimellä %3</translation>
    </message>
    <message>
        <source> (SHA-256 checked)</source>
        <translation> (SHA-256 tarkistettu)</translation>
    </message>
    <message>
        <source>The connection to the sender broke during the download (%1 / %2 bytes); reconnecting.</source>
        <translation>Yhteys lähettäjään katkesi kesken latauksen (%1 / %2 tavua); yhdistetään uudelleen.</translation>
    </message>
    <message>
        <source>connection broke; reconnecting</source>
        <translation>yhteys katkesi; yhdistetään uudelleen</translation>
    </message>
    <message>
        <source>reconnecting (attempt %1)</source>
        <translation>yhdistetään uudelleen (yritys %1)</translation>
    </message>
    <message>
        <source>Reconnecting (attempt %1)...</source>
        <translation>Yhdistetään uudelleen (yritys %1)...</translation>
    </message>
    <message>
        <source>The connection is back; asking to continue %1.</source>
        <translation>Yhteys palasi; pyydetään jatkamaan %1.</translation>
    </message>
    <message>
        <source>from the end</source>
        <translation>lopusta</translation>
    </message>
    <message>
        <source>from the file %1 at %2</source>
        <translation>tiedostosta %1 kohdasta %2</translation>
    </message>
    <message>
        <source>the list the sender offered was refused, and nothing was written: %1</source>
        <translation>lähettäjän tarjoama luettelo hylättiin, eikä mitään kirjoitettu: %1</translation>
    </message>
    <message>
        <source>New files to download: %1: %2</source>
        <translation>Uusia tiedostoja ladattavana: %1: %2</translation>
    </message>
    <message>
        <source>several files can be saved only into a folder; %1 is not a folder</source>
        <translation>useita tiedostoja voi tallentaa vain kansioon; %1 ei ole kansio</translation>
    </message>
    <message>
        <source>%1 exists already; saving as %2</source>
        <translation>%1 on jo olemassa; tallennetaan nimellä %2</translation>
    </message>
    <message>
        <source>Saving into the folder %1 (each file as NAME.part until it is checked)</source>
        <translation>Tallennetaan kansioon %1 (kukin tiedosto kesken nimellä NIMI.part)</translation>
    </message>
    <message>
        <source>The file %1 failed: %2</source>
        <translation>Tiedosto %1 epäonnistui: %2</translation>
    </message>
    <message>
        <source>Files received: %1 into the folder %2</source>
        <translation>Tiedostot vastaanotettu: %1 kansioon %2</translation>
    </message>
    <message>
        <source>and %1 more</source>
        <translation>ja %1 muuta</translation>
    </message>
    <message>
        <source>%1 files did not arrive intact: %2; the others were saved</source>
        <translation>%1 tiedostoa ei tullut perille ehjänä: %2; muut tallennettiin</translation>
    </message>
    <message>
        <source>saving failed: %1</source>
        <translation>tallentaminen epäonnistui: %1</translation>
    </message>
    <message>
        <source>the sender stopped sending midway</source>
        <translation>lähettäjä lopetti lähettämisen kesken</translation>
    </message>
    <message>
        <source>the sender stopped sending midway: %1</source>
        <translation>lähettäjä lopetti lähettämisen kesken: %1</translation>
    </message>
    <message>
        <source>the sender&apos;s files have changed, so the transfer cannot go on</source>
        <translation>lähettäjän tiedostot ovat muuttuneet, joten siirtoa ei voi jatkaa</translation>
    </message>
    <message>
        <source>the sender no longer offers these files</source>
        <translation>lähettäjä ei enää tarjoa näitä tiedostoja</translation>
    </message>
    <message>
        <source>The download has not progressed in %1 seconds; closing the connection.</source>
        <translation>Lataus ei ole edennyt %1 sekuntiin; yhteys katkaistaan.</translation>
    </message>
    <message>
        <source>cannot move the unfinished file %1 aside</source>
        <translation>keskeneräistä tiedostoa %1 ei voi siirtää sivuun</translation>
    </message>
    <message>
        <source>The sender does not check the start of the unfinished file; it was moved to %1 and the file is downloaded from the start.</source>
        <translation>Lähettäjä ei tarkista keskeneräisen tiedoston alkua; se siirrettiin nimelle %1, ja tiedosto ladataan alusta.</translation>
    </message>
    <message>
        <source>The sender continues from %1; it did not check the start of the file.</source>
        <translation>Lähettäjä jatkaa kohdasta %1; se ei tarkistanut tiedoston alkua.</translation>
    </message>
    <message>
        <source>The unfinished file %1 does not match the sender&apos;s file, which has changed; it was moved to %2 and the file is downloaded from the start.</source>
        <translation>Keskeneräinen tiedosto %1 ei vastaa lähettäjän tiedostoa, joka on muuttunut; se siirrettiin nimelle %2, ja tiedosto ladataan alusta.</translation>
    </message>
</context>
<context>
    <name>vilkkula::cli::FileSender</name>
    <message>
        <source>The receiver %1 is not Vilkkula: a transfer in clear text was refused (--allow-plain allows it).</source>
        <translation>Vastaanottaja %1 ei ole Vilkkula: salaamaton siirto torjuttiin (valinta --allow-plain sallii sen).</translation>
    </message>
    <message>
        <source>The connection to the receiver %1 is not private.</source>
        <translation>Yhteys vastaanottajaan %1 ei ole salattu.</translation>
    </message>
    <message>
        <source>Either the file has already been downloaded or the wrong file was chosen. The resume is cancelled.</source>
        <translation>Tiedosto on joko jo ladattu tai valitsit väärän tiedoston. Lataamisen jatkaminen peruutetaan.</translation>
    </message>
    <message>
        <source>%1 (similar messages in %2 seconds: %3)</source>
        <translation>%1 (samanlaisia viestejä %2 sekunnissa: %3)</translation>
    </message>
    <message>
        <source>cannot listen on port %1</source>
        <translation>kuuntelu portissa %1 ei onnistu</translation>
    </message>
    <message>
        <source>Sending a file - IP: %1, port: %2</source>
        <translation>Tiedoston lähetys - IP: %1 ,portti: %2</translation>
    </message>
    <message>
        <source>File to send: %1 (%2)</source>
        <translation>Lähetettävä tiedosto: %1 (%2)</translation>
    </message>
    <message>
        <source>Serving receivers until Ctrl-C ends it.</source>
        <translation>Palvellaan vastaanottajia, kunnes Ctrl-C lopettaa.</translation>
    </message>
    <message>
        <source>Seen in the local network as %1.</source>
        <translation>Näkyy lähiverkossa nimellä %1.</translation>
    </message>
    <message>
        <source>Not seen in the local network (Avahi: %1); a receiver needs the address.</source>
        <translation>Ei näy lähiverkossa (Avahi: %1); vastaanottaja tarvitsee osoitteen.</translation>
    </message>
    <message>
        <source>interrupted</source>
        <translation>keskeytetty</translation>
    </message>
    <message>
        <source>Ending; the file was sent to %1 receivers.</source>
        <translation>Lopetetaan; tiedosto lähetettiin %1 vastaanottajalle.</translation>
    </message>
    <message>
        <source>The receiver %1 %2.</source>
        <translation>Vastaanottaja %1 %2.</translation>
    </message>
    <message>
        <source>registered again</source>
        <translation>rekisteröityi uudelleen</translation>
    </message>
    <message>
        <source>The receiver %1 registered.</source>
        <translation>Vastaanottaja %1 rekisteröityi.</translation>
    </message>
    <message>
        <source>The receiver %1 is not Vilkkula and cannot take a file over 2 GiB; closing the connection.</source>
        <translation>Vastaanottaja %1 ei ole Vilkkula eikä voi ottaa vastaan yli 2 Gt:n tiedostoa; yhteys katkaistaan.</translation>
    </message>
    <message>
        <source>The receiver declined the file; waiting for the next.</source>
        <translation>Vastaanottaja kieltäytyi tiedostosta; odotetaan seuraavaa.</translation>
    </message>
    <message>
        <source>Continuing to send to %1 from %2; its beginning was checked.</source>
        <translation>Jatketaan lähetystä vastaanottajalle %1 kohdasta %2; sen alku on tarkistettu.</translation>
    </message>
    <message>
        <source>The receiver %1 accepted the file.</source>
        <translation>Vastaanottaja %1 otti tiedoston vastaan.</translation>
    </message>
    <message>
        <source>%1 wants to continue the download of %2 from %3.</source>
        <translation>%1 haluaa jatkaa tiedoston %2 latausta kohdasta %3.</translation>
    </message>
    <message>
        <source>The file asked for is not the file being sent; the request is refused.</source>
        <translation>Pyydetty tiedosto ei ole lähetettävä tiedosto; pyyntö hylätään.</translation>
    </message>
    <message>
        <source>The receiver&apos;s partial file does not match the file being sent; the resume is refused.</source>
        <translation>Vastaanottajan osittainen tiedosto ei vastaa lähetettävää tiedostoa; jatkaminen hylätään.</translation>
    </message>
    <message>
        <source>Cannot read the file %1; the resume is refused.</source>
        <translation>Tiedostoa %1 ei voi lukea; jatkaminen hylätään.</translation>
    </message>
    <message>
        <source>File sent successfully! (%1)</source>
        <translation>Tiedosto lähetetty onnistuneesti! (%1)</translation>
    </message>
    <message>
        <source>Sending to %1 failed: the file was damaged in transit (the checksums do not match).</source>
        <translation>Lähetys vastaanottajalle %1 epäonnistui: tiedosto vioittui matkalla (tarkistussummat eivät täsmää).</translation>
    </message>
    <message>
        <source>Sending to %1 failed: it did not get the whole file.</source>
        <translation>Lähetys vastaanottajalle %1 epäonnistui: se ei saanut koko tiedostoa.</translation>
    </message>
    <message>
        <source>The receiver interrupted the download; waiting for the next.</source>
        <translation>Vastaanottaja keskeytti latauksen; odotetaan seuraavaa.</translation>
    </message>
    <message>
        <source>Sending to %1 stopped: reading the file %2 failed</source>
        <translation>Lähetys vastaanottajalle %1 keskeytyi: tiedoston %2 lukeminen epäonnistui</translation>
    </message>
    <message>
        <source>The connection to the receiver %1 broke during the transfer.</source>
        <translation>Yhteys vastaanottajaan %1 katkesi kesken siirron.</translation>
    </message>
    <message>
        <source>accepted a file not offered to it</source>
        <translation>hyväksyi tiedoston, jota ei tarjottu sille</translation>
    </message>
    <message>
        <source>reported more of the file than it was sent</source>
        <translation>ilmoitti saaneensa tiedostosta enemmän kuin sille lähetettiin</translation>
    </message>
    <message>
        <source>declined a file not offered to it</source>
        <translation>kieltäytyi tiedostosta, jota ei tarjottu sille</translation>
    </message>
    <message>
        <source>interrupted a download that did not exist</source>
        <translation>keskeytti latauksen, jota ei ollut</translation>
    </message>
    <message>
        <source>reported the whole file received though it had not all been sent to it; closing the connection</source>
        <translation>ilmoitti saaneensa koko tiedoston, vaikka sitä ei ollut lähetetty sille kokonaan; yhteys katkaistaan</translation>
    </message>
    <message>
        <source>cannot read the file: %1 (%2)</source>
        <translation>tiedostoa ei voi lukea: %1 (%2)</translation>
    </message>
    <message>
        <source>reading the file %1 failed: %2</source>
        <translation>tiedoston %1 lukeminen epäonnistui: %2</translation>
    </message>
    <message>
        <source>The receiver %1 asked for nothing for %2 seconds; the transfer to it was ended.</source>
        <translation>Vastaanottaja %1 ei pyytänyt mitään %2 sekuntiin; siirto sille lopetettiin.</translation>
    </message>
    <message>
        <source>Sending to %1 stopped: %2</source>
        <translation>Lähetys vastaanottajalle %1 keskeytyi: %2</translation>
    </message>
    <message>
        <source>started a resume that was not agreed</source>
        <translation>aloitti jatkon, jota ei ollut sovittu</translation>
    </message>
    <message>
        <source>Continuing to send from %1.</source>
        <translation>Jatketaan lähetystä kohdasta %1.</translation>
    </message>
    <message>
        <source>asked to resume during a transfer</source>
        <translation>pyysi jatkoa kesken siirron</translation>
    </message>
    <message>
        <source>sent a malformed resume request</source>
        <translation>lähetti viallisen jatkopyynnön</translation>
    </message>
    <message>
        <source>The file asked for is not the file being sent; the resume is refused.</source>
        <translation>Pyydetty tiedosto ei ole lähetettävä tiedosto; jatkaminen hylätään.</translation>
    </message>
    <message>
        <source>cannot listen on port %1: %2</source>
        <translation>kuuntelu portissa %1 ei onnistu: %2</translation>
    </message>
    <message>
        <source>Connection error: %1</source>
        <translation>Yhteysvirhe: %1</translation>
    </message>
    <message>
        <source>Continuing to send to %1 from %2; its beginning could not be checked.</source>
        <translation>Jatketaan lähetystä vastaanottajalle %1 kohdasta %2; sen alkua ei voitu tarkistaa.</translation>
    </message>
    <message>
        <source>The resume request does not come from the receiver of a broken transfer; refused.</source>
        <translation>Jatkopyyntö ei tule keskeytyneen siirron vastaanottajalta; pyyntö hylätään.</translation>
    </message>
</context>
<context>
    <name>vilkkula::cli::SenderLister</name>
    <message>
        <source>interrupted</source>
        <translation>keskeytetty</translation>
    </message>
    <message numerus="yes">
        <source>No senders found in %n s.</source>
        <translation>
            <numerusform>Lähettäjiä ei löytynyt %n sekunnissa.</numerusform>
            <numerusform>Lähettäjiä ei löytynyt %n sekunnissa.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>vilkkula::cli::SenderPrivacy</name>
    <message>
        <source>Code: %1</source>
        <translation>Koodi: %1</translation>
    </message>
    <message>
        <source>The connection to the receiver %1 is private, keyed with the code; the pair is remembered.</source>
        <translation>Yhteys vastaanottajaan %1 on salattu koodilla; pari muistetaan.</translation>
    </message>
    <message>
        <source>The connection to the receiver %1 is private (a remembered pair).</source>
        <translation>Yhteys vastaanottajaan %1 on salattu (muistettu pari).</translation>
    </message>
    <message>
        <source>The pair could not be remembered: %1</source>
        <translation>Paria ei voitu muistaa: %1</translation>
    </message>
    <message>
        <source>The receiver %1 gave a wrong code; nothing was sent.</source>
        <translation>Vastaanottaja %1 antoi väärän koodin; mitään ei lähetetty.</translation>
    </message>
    <message>
        <source>Three wrong attempts: the code changed.</source>
        <translation>Kolme väärää yritystä: koodi vaihtui.</translation>
    </message>
    <message>
        <source>The receiver %1 came with another key than the remembered pair: the connection was refused. If the computer was installed again, forget the pair: vilkkula-cli pairs --forget %2</source>
        <translation>Vastaanottaja %1 tuli eri avaimella kuin muistettu pari: yhteys torjuttiin. Jos kone on asennettu uudelleen, unohda pari: vilkkula-cli pairs --forget %2</translation>
    </message>
    <message>
        <source>The receiver %1 took itself for a pair, but this pair is not remembered: the connection was refused.</source>
        <translation>Vastaanottaja %1 luuli olevansa pari, mutta tätä paria ei muisteta: yhteys torjuttiin.</translation>
    </message>
    <message>
        <source>The receiver %1 remembers this sender with another key and refused the connection.</source>
        <translation>Vastaanottaja %1 muistaa tämän lähettäjän eri avaimella ja torjui yhteyden.</translation>
    </message>
    <message>
        <source>The receiver %1 had no code.</source>
        <translation>Vastaanottajalla %1 ei ollut koodia.</translation>
    </message>
    <message>
        <source>The receiver %1 refused the private connection (%2).</source>
        <translation>Vastaanottaja %1 torjui salatun yhteyden (%2).</translation>
    </message>
    <message>
        <source>The private connection to the receiver %1 failed: %2</source>
        <translation>Salattu yhteys vastaanottajaan %1 epäonnistui: %2</translation>
    </message>
</context>
<context>
    <name>vilkkula::cli::TreeSender</name>
    <message>
        <source>The connection to the receiver %1 is not private.</source>
        <translation>Yhteys vastaanottajaan %1 ei ole salattu.</translation>
    </message>
    <message>
        <source>%1 (similar messages in %2 seconds: %3)</source>
        <translation>%1 (samanlaisia viestejä %2 sekunnissa: %3)</translation>
    </message>
    <message>
        <source>Skipping %1: %2</source>
        <translation>Ohitetaan %1: %2</translation>
    </message>
    <message>
        <source>too many files and folders for one transfer</source>
        <translation>liian monta tiedostoa ja kansiota yhteen siirtoon</translation>
    </message>
    <message>
        <source>cannot listen on port %1</source>
        <translation>kuuntelu portissa %1 ei onnistu</translation>
    </message>
    <message>
        <source>Sending a file - IP: %1, port: %2</source>
        <translation>Tiedoston lähetys - IP: %1 ,portti: %2</translation>
    </message>
    <message>
        <source>To send: %1: %2</source>
        <translation>Lähetettävänä %1: %2</translation>
    </message>
    <message>
        <source>Serving receivers until Ctrl-C ends it.</source>
        <translation>Palvellaan vastaanottajia, kunnes Ctrl-C lopettaa.</translation>
    </message>
    <message>
        <source>Seen in the local network as %1.</source>
        <translation>Näkyy lähiverkossa nimellä %1.</translation>
    </message>
    <message>
        <source>Not seen in the local network (Avahi: %1); a receiver needs the address.</source>
        <translation>Ei näy lähiverkossa (Avahi: %1); vastaanottaja tarvitsee osoitteen.</translation>
    </message>
    <message>
        <source>interrupted</source>
        <translation>keskeytetty</translation>
    </message>
    <message>
        <source>Ending; the files were sent to %1 receivers.</source>
        <translation>Lopetetaan; tiedostot lähetettiin %1 vastaanottajalle.</translation>
    </message>
    <message>
        <source>The receiver %1 registered again.</source>
        <translation>Vastaanottaja %1 rekisteröityi uudelleen.</translation>
    </message>
    <message>
        <source>only one file can go to the receiver</source>
        <translation>vastaanottajalle voi lähettää vain yhden tiedoston</translation>
    </message>
    <message>
        <source>%1 wants to continue from %2 at %3.</source>
        <translation>%1 haluaa jatkaa kohteesta %2 kohdasta %3.</translation>
    </message>
    <message>
        <source>The receiver declined the files; waiting for the next.</source>
        <translation>Vastaanottaja kieltäytyi tiedostoista; odotetaan seuraavaa.</translation>
    </message>
    <message>
        <source>the file has changed, so it is not continued</source>
        <translation>tiedosto on muuttunut, joten sitä ei jatketa</translation>
    </message>
    <message>
        <source>the file cannot be read</source>
        <translation>tiedostoa ei voi lukea</translation>
    </message>
    <message>
        <source>the request is not for the files being sent</source>
        <translation>pyyntö ei koske lähetettäviä tiedostoja</translation>
    </message>
    <message>
        <source>The request of the receiver %1 was refused: %2.</source>
        <translation>Vastaanottajan %1 pyyntö hylättiin: %2.</translation>
    </message>
    <message>
        <source>The receiver %1 accepted: %2.</source>
        <translation>Vastaanottaja %1 otti vastaan: %2.</translation>
    </message>
    <message>
        <source>Continuing to send to %1 from %2 at %3.</source>
        <translation>Jatketaan lähetystä vastaanottajalle %1 kohteesta %2 kohdasta %3.</translation>
    </message>
    <message>
        <source>The file %1 was not sent: %2.</source>
        <translation>Tiedostoa %1 ei lähetetty: %2.</translation>
    </message>
    <message>
        <source>it cannot be read</source>
        <translation>sitä ei voi lukea</translation>
    </message>
    <message>
        <source>it has changed since it was listed</source>
        <translation>se on muuttunut listaamisen jälkeen</translation>
    </message>
    <message>
        <source>The receiver %1 registered.</source>
        <translation>Vastaanottaja %1 rekisteröityi.</translation>
    </message>
    <message>
        <source>Files sent successfully! (%1: %2)</source>
        <translation>Tiedostot lähetetty onnistuneesti! (%1: %2)</translation>
    </message>
    <message>
        <source>and %1 more</source>
        <translation>ja %1 muuta</translation>
    </message>
    <message>
        <source>Sending to %1 failed in part: %2 files did not arrive intact: %3</source>
        <translation>Lähetys vastaanottajalle %1 epäonnistui osittain: %2 tiedostoa ei tullut perille ehjänä: %3</translation>
    </message>
    <message>
        <source>The receiver %1 interrupted the download; waiting for the next.</source>
        <translation>Vastaanottaja %1 keskeytti latauksen; odotetaan seuraavaa.</translation>
    </message>
    <message>
        <source>The receiver %1 reported more than it was sent; the transfer was stopped.</source>
        <translation>Vastaanottaja %1 ilmoitti saaneensa enemmän kuin sille lähetettiin; siirto keskeytettiin.</translation>
    </message>
    <message>
        <source>The connection to the receiver %1 broke during the transfer.</source>
        <translation>Yhteys vastaanottajaan %1 katkesi kesken siirron.</translation>
    </message>
    <message>
        <source>not every file arrived intact</source>
        <translation>kaikki tiedostot eivät tulleet perille ehjinä</translation>
    </message>
    <message>
        <source>The receiver %1 took nothing for %2 seconds; the transfer to it was ended.</source>
        <translation>Vastaanottaja %1 ei ottanut mitään vastaan %2 sekuntiin; siirto sille lopetettiin.</translation>
    </message>
    <message>
        <source>cannot listen on port %1: %2</source>
        <translation>kuuntelu portissa %1 ei onnistu: %2</translation>
    </message>
    <message>
        <source>Connection error: %1</source>
        <translation>Yhteysvirhe: %1</translation>
    </message>
    <message>
        <source>The receiver %1 takes only one file at a time, not several files nor folders (it is not Vilkkula, or not one that takes folders). Send it one file at a time: vilkkula-cli send FILE</source>
        <translation>Vastaanottaja %1 ottaa vastaan vain yhden tiedoston kerrallaan, ei useita tiedostoja eikä kansioita (se ei ole Vilkkula, tai se ei ota vastaan kansioita). Lähetä sille tiedosto kerrallaan: vilkkula-cli send TIEDOSTO</translation>
    </message>
</context>
</TS>
