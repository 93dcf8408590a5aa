#include "p2p/udp_socket.h"

#include <mswsock.h>

#include <cstring>

#include "platform/files.h"

namespace qmh::p2p {
namespace {

// Larger than the default so a burst at loopback speed is not dropped.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Room for both packet-info kinds: a dual-stack socket may report both.
constexpr std::size_t kCtrlSpace = 128;

std::string os_text(const char* what, int err) {
  return std::string(what) + ": " + platform::os_error(err).text;
}

bool is_v4_mapped(const in6_addr& a) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// Writes the packet-info control message that makes `local` the source of a datagram into
// `ctrl`; its length, 0 when the system is to choose the source.
ULONG source_control(const SockAddr& local, char* ctrl) {
  if (local.is_unspecified()) return 0;
  auto* c = reinterpret_cast<WSACMSGHDR*>(ctrl);
  in_addr v4{};
  if (local.family() == AF_INET6) {
    auto* l = reinterpret_cast<const sockaddr_in6*>(&local.storage);
    if (!is_v4_mapped(l->sin6_addr)) {
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof(IN6_PKTINFO));
      IN6_PKTINFO info{};
      info.ipi6_addr = l->sin6_addr;
      info.ipi6_ifindex = l->sin6_scope_id;
      std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
      return static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)));
    }
    // An IPv4 source on a dual-stack socket goes as IPv4 packet info.
    std::memcpy(&v4, &l->sin6_addr.s6_addr[12], 4);
  } else if (local.family() == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr;
  } else {
    return 0;
  }
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
  IN_PKTINFO info{};
  info.ipi_addr = v4;
  std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  return static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(IN_PKTINFO)));
}

}  // namespace

std::expected<UdpSocket, std::string> UdpSocket::bind_all_interfaces(asio::any_io_executor ex) {
  auto opened = open_any(std::move(ex));
  if (!opened) return std::unexpected(os_text(opened.error().step, opened.error().code));
  UdpSocket s = std::move(*opened);
  SOCKET fd = s.socket_->native_handle();
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  // A datagram sent to a closed port must not make the next receive fail (WSAECONNRESET).
  BOOL report_resets = FALSE;
  DWORD bytes = 0;
  if (WSAIoctl(fd, SIO_UDP_CONNRESET, &report_resets, sizeof report_resets, nullptr, 0, &bytes,
               nullptr, nullptr) != 0)
    return std::unexpected(os_text("udp socket", WSAGetLastError()));
  DWORD on = 1;
  if (s.family_ == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_PKTINFO,
                                          reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return std::unexpected(os_text("udp socket", WSAGetLastError()));
  // On a dual-stack socket IPv4 datagrams report their address through IP_PKTINFO.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return std::unexpected(os_text("udp socket", WSAGetLastError()));
  GUID guid = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG recv_msg = nullptr;
  if (WSAIoctl(fd, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &recv_msg,
               sizeof recv_msg, &bytes, nullptr, nullptr) != 0 ||
      recv_msg == nullptr)
    return std::unexpected(os_text("udp socket", WSAGetLastError()));
  s.recv_msg_ = reinterpret_cast<void*>(recv_msg);
  s.gso_ = false;

  if (auto bound = s.read_bound()) return std::unexpected(os_text("udp socket", bound.value()));
  s.rx_buffers_ = std::make_unique<std::uint8_t[]>(kRecvBatch * kRecvBufSize);
  return s;
}

int UdpSocket::receive(std::vector<Datagram>& out) {
  out.clear();
  auto recv_msg = reinterpret_cast<LPFN_WSARECVMSG>(recv_msg_);
  SOCKET fd = socket_->native_handle();
  for (std::size_t slot = 0; slot < kRecvBatch;) {
    std::uint8_t* buf = rx_buffers_.get() + slot * kRecvBufSize;
    alignas(WSACMSGHDR) char ctrl[kCtrlSpace];
    Datagram d;
    WSABUF data{static_cast<ULONG>(kRecvBufSize), reinterpret_cast<char*>(buf)};
    WSAMSG m{};
    m.name = d.remote.get();
    m.namelen = sizeof d.remote.storage;
    m.lpBuffers = &data;
    m.dwBufferCount = 1;
    m.Control = WSABUF{sizeof ctrl, ctrl};
    DWORD got = 0;
    if (recv_msg(fd, &m, &got, nullptr, nullptr) != 0) {
      int err = WSAGetLastError();
      // A truncated datagram is dropped, a reset (were one reported) means nothing for UDP.
      if (err == WSAEMSGSIZE || err == WSAECONNRESET) continue;
      if (err == WSAEWOULDBLOCK || err == WSAEINTR || !out.empty()) break;
      return -err;
    }
    if (m.dwFlags & MSG_TRUNC) continue;
    d.remote.len = m.namelen;
    d.local = bound_;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c != nullptr; c = WSA_CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
          c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN6_PKTINFO))) {
        IN6_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
        d.local = local_v6(info.ipi6_addr, info.ipi6_ifindex);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                 c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
        d.local = local_v4(info.ipi_addr);
      }
    }
    d.data = {buf, got};
    out.push_back(d);
    ++slot;
  }
  return static_cast<int>(out.size());
}

std::size_t UdpSocket::send(const SockAddr& local, const SockAddr& remote,
                            const std::uint8_t* buf, std::span<const std::size_t> lens) {
  SOCKET fd = socket_->native_handle();
  alignas(WSACMSGHDR) char ctrl[kCtrlSpace]{};
  const ULONG ctrl_len = source_control(local, ctrl);
  std::size_t offset = 0;
  std::size_t taken = 0;
  for (std::size_t len : lens) {
    WSABUF data{static_cast<ULONG>(len),
                const_cast<char*>(reinterpret_cast<const char*>(buf + offset))};
    WSAMSG m{};
    m.name = const_cast<sockaddr*>(remote.get());
    m.namelen = remote.len;
    m.lpBuffers = &data;
    m.dwBufferCount = 1;
    if (ctrl_len > 0) m.Control = WSABUF{ctrl_len, ctrl};
    DWORD sent = 0;
    if (WSASendMsg(fd, &m, 0, &sent, nullptr, nullptr) != 0) {
      int err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK || err == WSAENOBUFS) return taken;
      if (err == WSAEINVAL && ctrl_len > 0) {
        // The source could not be set: let the system choose it for this packet.
        m.Control = WSABUF{0, nullptr};
        WSASendMsg(fd, &m, 0, &sent, nullptr, nullptr);
      }
      // Anything else loses the packet like a drop.
    }
    offset += len;
    ++taken;
  }
  return taken;
}

}  // namespace qmh::p2p
