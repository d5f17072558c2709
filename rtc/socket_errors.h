#ifndef RTC_SOCKET_ERRORS_H_
#define RTC_SOCKET_ERRORS_H_

// Socket error numbers as this system reports them: the Windows socket codes
// (10035 would block, 10057 not connected, ...) and, for errno after a failed
// socket call, the Windows C runtime's errno numbering (108 connection reset,
// 138 timed out, ...). Logs, reports and peers have always carried these
// numbers, so they stay; Linux errno values are translated here, once, and
// code above this layer names errors only through the constants below.

namespace rtc {

// Windows socket codes. Both numberings are disjoint (socket codes are all
// 10000 and above, runtime numbers below 200), so one int carries either.
inline constexpr int kSocketErrorInterrupted = 10004;
inline constexpr int kSocketErrorBadFile = 10009;
inline constexpr int kSocketErrorAccess = 10013;
inline constexpr int kSocketErrorFault = 10014;
inline constexpr int kSocketErrorInvalidArgument = 10022;
inline constexpr int kSocketErrorTooManyOpenFiles = 10024;
inline constexpr int kSocketErrorWouldBlock = 10035;
inline constexpr int kSocketErrorInProgress = 10036;
inline constexpr int kSocketErrorAlready = 10037;
inline constexpr int kSocketErrorNotSocket = 10038;
inline constexpr int kSocketErrorDestinationRequired = 10039;
inline constexpr int kSocketErrorMessageTooLong = 10040;
inline constexpr int kSocketErrorProtocolType = 10041;
inline constexpr int kSocketErrorNoProtocolOption = 10042;
inline constexpr int kSocketErrorProtocolNotSupported = 10043;
inline constexpr int kSocketErrorSocketTypeNotSupported = 10044;
inline constexpr int kSocketErrorOperationNotSupported = 10045;
inline constexpr int kSocketErrorProtocolFamilyNotSupported = 10046;
inline constexpr int kSocketErrorAddressFamilyNotSupported = 10047;
inline constexpr int kSocketErrorAddressInUse = 10048;
inline constexpr int kSocketErrorAddressNotAvailable = 10049;
inline constexpr int kSocketErrorNetworkDown = 10050;
inline constexpr int kSocketErrorNetworkUnreachable = 10051;
inline constexpr int kSocketErrorNetworkReset = 10052;
inline constexpr int kSocketErrorConnectionAborted = 10053;
inline constexpr int kSocketErrorConnectionReset = 10054;
inline constexpr int kSocketErrorNoBufferSpace = 10055;
inline constexpr int kSocketErrorIsConnected = 10056;
inline constexpr int kSocketErrorNotConnected = 10057;
inline constexpr int kSocketErrorShutdown = 10058;
inline constexpr int kSocketErrorTooManyReferences = 10059;
inline constexpr int kSocketErrorTimedOut = 10060;
inline constexpr int kSocketErrorConnectionRefused = 10061;
inline constexpr int kSocketErrorLoop = 10062;
inline constexpr int kSocketErrorNameTooLong = 10063;
inline constexpr int kSocketErrorHostDown = 10064;
inline constexpr int kSocketErrorHostUnreachable = 10065;

// Windows C runtime errno numbers (the ones socket code meets).
inline constexpr int kRuntimeErrorPermission = 1;
inline constexpr int kRuntimeErrorInterrupted = 4;
inline constexpr int kRuntimeErrorIo = 5;
inline constexpr int kRuntimeErrorBadFile = 9;
inline constexpr int kRuntimeErrorAgain = 11;
inline constexpr int kRuntimeErrorNoMemory = 12;
inline constexpr int kRuntimeErrorAccess = 13;
inline constexpr int kRuntimeErrorFault = 14;
inline constexpr int kRuntimeErrorCrossDevice = 18;
inline constexpr int kRuntimeErrorInvalidArgument = 22;
inline constexpr int kRuntimeErrorTooManyFilesInSystem = 23;
inline constexpr int kRuntimeErrorTooManyOpenFiles = 24;
inline constexpr int kRuntimeErrorBrokenPipe = 32;
inline constexpr int kRuntimeErrorAddressInUse = 100;
inline constexpr int kRuntimeErrorAddressNotAvailable = 101;
inline constexpr int kRuntimeErrorAddressFamilyNotSupported = 102;
inline constexpr int kRuntimeErrorAlready = 103;
inline constexpr int kRuntimeErrorConnectionAborted = 106;
inline constexpr int kRuntimeErrorConnectionRefused = 107;
inline constexpr int kRuntimeErrorConnectionReset = 108;
inline constexpr int kRuntimeErrorDestinationRequired = 109;
inline constexpr int kRuntimeErrorHostUnreachable = 110;
inline constexpr int kRuntimeErrorInProgress = 112;
inline constexpr int kRuntimeErrorIsConnected = 113;
inline constexpr int kRuntimeErrorLoop = 114;
inline constexpr int kRuntimeErrorMessageTooLong = 115;
inline constexpr int kRuntimeErrorNetworkDown = 116;
inline constexpr int kRuntimeErrorNetworkReset = 117;
inline constexpr int kRuntimeErrorNetworkUnreachable = 118;
inline constexpr int kRuntimeErrorNoBufferSpace = 119;
inline constexpr int kRuntimeErrorNoProtocolOption = 123;
inline constexpr int kRuntimeErrorNotConnected = 126;
inline constexpr int kRuntimeErrorNotSocket = 128;
inline constexpr int kRuntimeErrorOperationNotSupported = 130;
// The runtime's "other error": what a Linux errno without a Windows
// counterpart becomes, so it can never pass for an unrelated number.
inline constexpr int kRuntimeErrorOther = 131;
inline constexpr int kRuntimeErrorProtocolNotSupported = 135;
inline constexpr int kRuntimeErrorProtocolType = 136;
inline constexpr int kRuntimeErrorTimedOut = 138;

// The socket code for a Linux errno: what a socket's error query reports.
// An errno without a socket code (EPIPE, ENOMEM, ...) gives its runtime
// number; 0 stays 0.
int SocketErrorFromErrno(int linux_errno);

// The Windows runtime's number for a Linux errno; 0 stays 0, an errno without
// a counterpart gives kRuntimeErrorOther.
int RuntimeErrorFromErrno(int linux_errno);

// True for the errors that only mean "try again later": would block, in
// progress (a non-blocking connect under way) and the runtime's EAGAIN.
constexpr bool IsBlockingError(int error) {
  return error == kSocketErrorWouldBlock || error == kSocketErrorInProgress || error == kRuntimeErrorAgain;
}

// A short English description of a socket code or runtime number, for logs.
// Never null; unknown numbers give "Unknown error".
const char* SocketErrorText(int error);

}  // namespace rtc

#endif  // RTC_SOCKET_ERRORS_H_
