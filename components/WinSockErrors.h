#pragma once

#include <QString>

namespace vilkkula {

// Socket failures carry the Windows Sockets error codes and texts, so that a
// user sees the same message whichever platform a peer runs on.
namespace wsa {
inline constexpr int NoError = 0;
inline constexpr int Interrupted = 10004;       // WSAEINTR
inline constexpr int BadFileNumber = 10009;     // WSAEBADF
inline constexpr int PermissionDenied = 10013;  // WSAEACCES
inline constexpr int BadAddress = 10014;        // WSAEFAULT
inline constexpr int InvalidArgument = 10022;   // WSAEINVAL
inline constexpr int TooManyOpenFiles = 10024;  // WSAEMFILE
inline constexpr int WouldBlock = 10035;        // WSAEWOULDBLOCK
inline constexpr int InProgress = 10036;        // WSAEINPROGRESS
inline constexpr int NotASocket = 10038;        // WSAENOTSOCK
inline constexpr int AddressInUse = 10048;      // WSAEADDRINUSE
inline constexpr int NetworkUnreachable = 10051;
inline constexpr int ConnectionAborted = 10053;
inline constexpr int ConnectionReset = 10054;
inline constexpr int NoBufferSpace = 10055;
inline constexpr int TimedOut = 10060;
inline constexpr int ConnectionRefused = 10061;
inline constexpr int HostUnreachable = 10065;
inline constexpr int TooManyUsers = 10068;

// Codes at or below this value in a notification mean "no error".
inline constexpr int LastNonError = 10000;

// An errno value that has no Windows Sockets counterpart is reported as this
// base plus the errno value: above LastNonError, and absent from the table.
inline constexpr int UnmappedErrnoBase = 20000;
}  // namespace wsa

// The English text for a Windows Sockets error code; "Not a WinSock error ?"
// for a code that the table lacks.
QString SocketErrorText(int errorCode);

// The Windows Sockets code for a POSIX errno value. The one place where the
// platform's error numbers are translated.
int WsaErrorFromErrno(int errnoValue);

// The code for the current errno.
int LastSocketError();

}  // namespace vilkkula
