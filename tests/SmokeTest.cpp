/*
 * Runs a real server and client over loopback: the client registers, then the server offers it a
 * megabyte of random bytes. Offer, acceptance and SendStream are chained through event handlers,
 * and the test waits until the server hears that the client has everything.
 */
#include "ClientEndpoint.h"
#include "ServerEndpoint.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>

using namespace vilkkula;
using namespace vilkkula::test;

class SmokeTest : public QObject {
  Q_OBJECT
 private slots:
  void registersAndTransfers() {
    TSimpleTCPServerm server;
    server.SetListen(true);
    QVERIFY(server.Listen());
    const quint16 port = BoundPort(server.Socket());

    TSimpleTCPClientm client;
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.SetUserName("User1");
    client.SetRoom("Room1");
    bool accepted = false;
    client.OnServerAccept = [&](TCustomSimpleSocketm&) { accepted = true; };
    client.SetConnected(true);
    QVERIFY(WaitFor([&] { return accepted; }));
    QCOMPARE(server.ClientCount(), 1);
    QCOMPARE(server.Clients(0).UserName(), QByteArray("User1"));

    QByteArray data(1'000'000, Qt::Uninitialized);
    for (char& byte : data) byte = char(QRandomGenerator::global()->generate());
    QBuffer source(&data);
    source.open(QIODevice::ReadOnly);
    QByteArray received;
    bool done = false;
    client.OnNewStreamComing = [&](qint32, const QByteArray&, bool& accept, qint32& packetSize) {
      // Without this the offer would be refused, since accept starts out false.
      accept = true;
      // 1,000,000 bytes at 15360 a packet make 65 full packets and a last one of 1,600.
      packetSize = 15360;
    };
    client.OnPacketCome = [&](QBuffer& payload, qint32) { received.append(payload.data()); };
    server.OnClientAcceptStream = [&](TCustomSimpleSocketm&) {
      // The server works on source itself, so the buffer has to outlive the transfer.
      server.SendStream(server.Clients(0), &source, qint32(data.size()));
    };
    server.OnClientReceivedStream = [&](TSimpleTCPServerClient&) { done = true; };
    server.OfferStream(server.Clients(0), qint32(data.size()), "file.bin");
    QVERIFY(WaitFor([&] { return done; }));
    QCOMPARE(received, data);
  }
};

QTEST_GUILESS_MAIN(SmokeTest)
#include "SmokeTest.moc"
