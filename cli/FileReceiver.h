#pragma once

// `vilkkula-cli receive`: connects, registers, takes the first offered file
// (or continues a partial one) and writes it to disk.

#include "ClientEndpoint.h"
#include "CommandLine.h"
#include "Session.h"

#include <QFile>
#include <QTimer>

#include <memory>

namespace vilkkula::cli {

class FileReceiver final : public Session {
 public:
  FileReceiver(ReceiveOptions options, Console& console);

  // Opens the partial file (when resuming) and starts connecting; a failure
  // finishes the session.
  void Start();
  // Ctrl-C: asks the sender to stop at the next packet where a transfer
  // runs, keeps what has arrived, and ends.
  void Interrupt();

 private:
  void HandleOffer(qint32 streamSize, const QByteArray& dataInfo, bool& accept, qint32& packetSize);
  void HandlePacket(const QByteArray& payload);
  void HandleComplete();
  void HandleUnknownPacket(const QBuffer& data, qint32 id);
  void HandleResumeAccepted(qint32 totalSize);
  void HandleDisconnected();
  void SendResumeRequest();
  void WaitForDelivery();
  bool Receiving() const;
  // Where an offered file goes: the output path itself, or the offered name
  // made safe inside the output folder; empty (with error set) when refused.
  QString TargetPath(const QByteArray& offeredName, QString& error) const;

  const ReceiveOptions m_options;
  TSimpleTCPClientm m_client;
  std::unique_ptr<QFile> m_file;
  qint64 m_expectedSize = 0;
  bool m_complete = false;
  bool m_interrupted = false;
  QTimer m_deliveryTimer;
};

}  // namespace vilkkula::cli
