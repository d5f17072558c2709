/*
 * Joins one lwIP endpoint to one outside socket and moves bytes both ways under backpressure.
 * Application data enters through Send or Queue, leaves by the outside socket or waits in
 * pending_, and Recved reopens the stack's window only for what has left. Destination data enters
 * through OnReadEvent and goes to tcp_write, with to_stack_ for what the stack refuses; paused
 * reading resumes in OnStackSent. Connect comes first, then SetPcb once the stack has accepted the
 * application, and TryFlush picks up whatever waited.
 */
#include "proxyproto/tcpproxysocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"

namespace proxyproto {

namespace {

TcpProxySocket::ConnectedHook g_connected_hook = nullptr;

}  // namespace

void TcpProxySocket::SetConnectedHook(ConnectedHook hook) { g_connected_hook = hook; }

TcpProxySocket::TcpProxySocket(const rtc::IPAddress& destination, int destinationPort, uint16_t applicationPort,
                               uint64_t key)
    : destination_(destination), destination_port_(destinationPort), external_key_(key) {
  flow_key_ = MakeFlowKey(applicationPort, static_cast<uint32_t>(destinationPort));
}

TcpProxySocket::~TcpProxySocket() { TcpProxySocket::Close(false); }

bool TcpProxySocket::Connect() {
  const rtc::SocketAddress destination(destination_, destination_port_);
  if (!CreateSocket(destination, destination_.family(), 1, 6)) {
    RTC_LOG(LS_ERROR) << "Failed to create TCP proxy socket to " << ToString();
    return false;
  }
  // A connect still in progress is no failure; OnConnectEvent follows when it completes. With
  // SOCKS no connect is made here.
  if (!UsesSocks() && socket_->Connect(destination) < 0 && socket_->GetError() != rtc::kSocketErrorInProgress) {
    RTC_LOG(LS_ERROR) << "Failed to connect tcp proxy socket to " << ToString() << ", "
                      << SocketErrorText(socket_->GetError());
    Close(true);
    return false;
  }
  // Nothing is read from the destination until the stack's side exists.
  socket_->EnableReadEvents(false);
  if (auto controller = ProxyController::getInstance(false)) controller->countTcpConnectStarted(network_.guid);
  return true;
}

// With false, the endpoint is only forgotten, as after a stack error that has already freed it.
void TcpProxySocket::Close(bool closeStackSide) {
  ProxySocket::Close(closeStackSide);
  if (closeStackSide && pcb_) {
    // The callbacks go first, since tcp_abort would otherwise call OnStackError for a socket that
    // is already closing.
    tcp_arg(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    // Later data from the application is acknowledged and dropped.
    tcp_recv(pcb_, nullptr);
    if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
  }
  pending_.clear();
  pending_.shrink_to_fit();
  to_stack_.clear();
  pcb_ = nullptr;
}

std::string TcpProxySocket::ToString() const {
  std::string text = "TcpProxySocket";
  if (pcb_) {
    char address[64];
    ipaddr_ntoa_r(&pcb_->local_ip, address, sizeof(address));
    text += std::string(" ") + address + ":" + std::to_string(pcb_->local_port);
  } else {
    text += " " + destination_.ToString() + ":" + std::to_string(destination_port_);
  }
  return text;
}

// Null detaches the endpoint. Otherwise reading, off since Connect, starts here, because only now
// is there somewhere to put the data.
void TcpProxySocket::SetPcb(struct tcp_pcb* pcb) {
  pcb_ = pcb;
  if (!pcb_) return;
  tcp_nagle_disable(pcb_);
  if (socket_) {
    socket_->EnableReadEvents(true);
    reads_paused_ = false;
  }
  TryFlush();
}

bool TcpProxySocket::IsEstablished() const {
  return socket_ && socket_->GetState() == rtc::Socket::CS_CONNECTED;
}

void TcpProxySocket::OnConnectEvent(rtc::Socket*) {
  // The hook gets held_ by reference, so the packet is cleared only after it returns.
  if (g_connected_hook) g_connected_hook(this, held_);
  held_.clear();
  held_.shrink_to_fit();
  TryFlush();
  if (auto controller = ProxyController::getInstance(false)) controller->countTcpConnected(network_.guid);
}

// All or nothing: with 65000 bytes waiting, 535 more reach the limit of 65535 and are taken, while
// 536 are refused whole.
bool TcpProxySocket::AppendPending(const uint8_t* data, size_t length) {
  if (pending_.size() + length > kPendingLimit) return false;
  pending_.insert(pending_.end(), data, data + length);
  return true;
}

// Sends once from the front and returns the socket's result. It does not reopen the stack's
// window: the caller must hand a positive result to Recved, as Send and TryFlush do, or the
// application would stall.
int TcpProxySocket::FlushPending() {
  if (pending_.empty() || !socket_) return 0;
  idle_ = false;
  const int sent = socket_->Send(pending_.data(), pending_.size());
  if (sent <= 0) return sent;
  CountSent(static_cast<size_t>(sent));
  pending_.erase(pending_.begin(), pending_.begin() + sent);
  // An emptied buffer keeps its room for the next burst unless something
  // made it grow well past the limit: freeing and growing it again on every
  // burst costs more than the sends (the heap hands the memory back to the
  // system each time).
  if (pending_.empty() && pending_.capacity() > 2 * kPendingLimit) pending_.shrink_to_fit();
  return sent;
}

// tcp_recved takes 16 bits, so 70000 bytes would go as 65535 and then 4465.
void TcpProxySocket::Recved(size_t bytes) {
  while (pcb_ && bytes > 0) {
    const size_t chunk = std::min<size_t>(bytes, 0xFFFF);
    tcp_recved(pcb_, static_cast<u16_t>(chunk));
    bytes -= chunk;
  }
}

// Each byte reopens the window once, when it leaves. If the socket takes 600 of 1000 bytes, Recved
// gets 600, the other 400 join pending_ for a later flush to report, and 1000 is returned, so
// OnStackReceive frees the block.
int TcpProxySocket::Send(const uint8_t* data, size_t length) {
  if (!pcb_ || !socket_ || socket_->GetState() == rtc::Socket::CS_CLOSED) return -2;
  idle_ = false;
  if (socket_->GetState() == rtc::Socket::CS_CONNECTING)
    return AppendPending(data, length) ? static_cast<int>(length) : -1;
  int result = 0;
  if (!pending_.empty()) {
    result = FlushPending();
    if (result > 0) Recved(static_cast<size_t>(result));
  }
  if (result >= 0) {
    if (length == 0) return 0;
    // Bytes leave in the order the stack gave them.
    if (!pending_.empty()) return AppendPending(data, length) ? static_cast<int>(length) : -1;
    result = socket_->Send(data, length);
    if (result > 0) {
      CountSent(static_cast<size_t>(result));
      Recved(static_cast<size_t>(result));
      // Part of the block has left, so the whole block is taken: the rest
      // waits here whatever the limit, or the stack would offer the part
      // already sent again and the destination would get it twice.
      pending_.insert(pending_.end(), data + result, data + length);
      return static_cast<int>(length);
    }
  }
  const int error = socket_->GetError();
  if (IsFatalSocketError(error)) {
    RTC_LOG(LS_ERROR) << "Error during recv on sock " << GetDescriptor() << ", " << SocketErrorText(error)
                      << "... Closing Proxy";
    // The caller ends the stack's side.
    ProxySocket::Close(false);
    return -2;
  }
  if (error != 0 && error != rtc::kSocketErrorWouldBlock && error != rtc::kSocketErrorInProgress)
    RTC_LOG(LS_ERROR) << "Send error on sock " << GetDescriptor() << ", " << SocketErrorText(error);
  return AppendPending(data, length) ? static_cast<int>(length) : -1;
}

// When the flow is not connected or the buffer is full, Send takes over; it flushes older bytes
// first, so the order holds.
int TcpProxySocket::Queue(const uint8_t* data, size_t length) {
  if (pcb_ && IsEstablished() && AppendPending(data, length)) {
    idle_ = false;
    return static_cast<int>(length);
  }
  return Send(data, length);
}

// True means the flow is closed and the caller must take it out of the table; after false,
// TryFlush schedules the close when pending_ runs empty.
bool TcpProxySocket::CloseWhenFlushed() {
  if (socket_ && socket_->GetState() == rtc::Socket::CS_CONNECTED) TryFlush();
  if (pending_.empty() || !socket_) {
    Close(true);
    return true;
  }
  close_when_flushed_ = true;
  return false;
}

// Does nothing until both sides are up. Refused data is offered again only when pending_ is empty;
// that re-enters OnStackReceive, which may end the endpoint, so it is the last step.
void TcpProxySocket::TryFlush() {
  if (!pcb_ || !socket_ || socket_->GetState() != rtc::Socket::CS_CONNECTED) return;
  if (!pending_.empty()) {
    const int sent = FlushPending();
    if (sent > 0) Recved(static_cast<size_t>(sent));
  }
  if (close_when_flushed_) {
    if (pending_.empty()) ScheduleClose();
    return;
  }
  // Data the stack kept because we refused it earlier.
  if (pending_.empty() && pcb_ && pcb_->refused_data) tcp_process_refused_data(pcb_);
}

// TCP_WRITE_FLAG_COPY lets the written bytes be erased at once. With 5000 waiting and room for
// 2000, 2000 go, the next round finds no room, and false is returned with 3000 left.
bool TcpProxySocket::FlushToStack() {
  while (pcb_ && !to_stack_.empty()) {
    const size_t room = std::min<size_t>({tcp_sndbuf(pcb_), to_stack_.size(), 0xFFFF});
    if (room == 0 || tcp_write(pcb_, to_stack_.data(), static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY) != ERR_OK)
      break;
    to_stack_.erase(to_stack_.begin(), to_stack_.begin() + room);
  }
  if (pcb_) tcp_output(pcb_);
  return to_stack_.empty();
}

void TcpProxySocket::OnStackSent() {
  if (!FlushToStack() || !reads_paused_ || !socket_) return;
  reads_paused_ = false;
  socket_->EnableReadEvents(true);
}

void TcpProxySocket::OnReadEvent(rtc::Socket*) {
  if (!pcb_ || !socket_) return;
  idle_ = false;
  // Reading no more than the send buffer has room for leaves the rest in the outside socket, which
  // slows the destination.
  const size_t room = std::min<size_t>(tcp_sndbuf(pcb_), kScratchBufferSize);
  if (room == 0 || !FlushToStack()) {
    // The application has not taken what the stack holds: read again when
    // it acknowledges some (OnStackSent).
    if (tcp_output(pcb_) == ERR_MEM)
      RTC_LOG(LS_ERROR) << "ERR_MEM trying to ouput with no buffer space " << ToString();
    reads_paused_ = true;
    socket_->EnableReadEvents(false);
    return;
  }
  CancelReadRetry();
  uint8_t* buffer = GetScratchBuffer();
  if (!buffer) {
    RTC_LOG(LS_ERROR) << "Failed to allocate read buffer";
    return;
  }
  errno = 0;
  const int received = socket_->Recv(buffer, room, nullptr);
  if (received > 0) {
    CountReceived(static_cast<size_t>(received));
    if (tcp_write(pcb_, buffer, static_cast<u16_t>(received), TCP_WRITE_FLAG_COPY) != ERR_OK) {
      // Kept, never lost: it goes to the stack when there is room.
      to_stack_.insert(to_stack_.end(), buffer, buffer + received);
    }
    if (tcp_output(pcb_) == ERR_MEM)
      RTC_LOG(LS_ERROR) << "ERR_MEM trying to ouput " << received << " bytes: " << ToString();
    TryFlush();
    return;
  }
  const int error = socket_->GetError();
  // Zero bytes is the destination's end of stream, unless the socket reports that it is not
  // connected.
  if (received == 0 && error != rtc::kSocketErrorNotConnected) {
    ScheduleClose();
    return;
  }
  if (error == rtc::kSocketErrorWouldBlock) return;
  if (IsFatalSocketError(error)) {
    RTC_LOG(LS_ERROR) << "Error during recv on sock " << GetDescriptor() << ", " << SocketErrorText(error)
                      << ".. Closing Proxy";
    ScheduleClose();
  } else {
    RTC_LOG(LS_ERROR) << "Error during recv on sock " << GetDescriptor() << ", " << SocketErrorText(error);
  }
  TryFlush();
}

// The outside socket can take bytes again after a short or blocked send.
void TcpProxySocket::OnWriteEvent(rtc::Socket*) { TryFlush(); }

}  // namespace proxyproto
