/*
 * POSIX side of UdpSocket. bind_all_interfaces opens the socket through open_any, enlarges its
 * buffers, asks for packet info on received datagrams, probes for UDP GSO, reads back the bound
 * address and allocates one receive buffer per batch slot. receive fills up to kRecvBatch slots
 * with one recvmmsg call and turns each datagram's packet info into its local address. send packs
 * packets into GSO groups, hands them to sendmmsg, and counts the packets the kernel took. gso_ is
 * cleared for good when a send shows the route cannot segment.
 */
#include "p2p/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Defined only when the system headers lack it, so the code still builds; where the kernel lacks
// the option the probe below fails.
#define UDP_SEGMENT 103
#endif

namespace qmh::p2p {
namespace {

// Larger than the default so a burst at loopback speed is not dropped; the kernel caps it.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// A GSO group may not exceed one IP datagram or 64 segments.
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kMaxGsoSegments = 64;
// Messages per sendmmsg call; more groups take further passes of the outer loop.
constexpr std::size_t kMaxSendMsgs = 64;

// Room for both packet-info kinds (a dual-stack socket may report both) and a GSO size.
constexpr std::size_t kCmsgSpace = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                   CMSG_SPACE(sizeof(uint16_t)) + 16;

std::string os_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::expected<UdpSocket, std::string> UdpSocket::bind_all_interfaces(asio::any_io_executor ex) {
  auto opened = open_any(std::move(ex));
  if (!opened) return std::unexpected(os_text(opened.error().step, opened.error().code));
  UdpSocket s = std::move(*opened);
  int fd = s.socket_->native_handle();
  int size = kSocketBuffer;
  // The results are ignored: a capped or refused size just leaves the kernel's own.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  if (s.family_ == AF_INET6) {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
      return std::unexpected(os_text("udp socket", errno));
    }
  }
  // On a dual-stack socket IPv4 datagrams report their address through IP_PKTINFO.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return std::unexpected(os_text("udp socket", errno));
  }
  int seg = 0;
  socklen_t seglen = sizeof seg;
  // Only whether the option exists is tested, and seg is never read. Without it every packet goes
  // in a message of its own.
  s.gso_ = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &seglen) == 0;

  // A nonzero error_code is true, so only a failed read returns.
  if (auto bound = s.read_bound()) return std::unexpected(os_text("udp socket", bound.value()));
  // One 64 KiB slot per batch entry (64 × 65536 bytes), large enough for any UDP datagram.
  s.rx_buffers_ = std::make_unique<std::uint8_t[]>(kRecvBatch * kRecvBufSize);
  return s;
}

int UdpSocket::receive(std::vector<Datagram>& out) {
  out.clear();
  // Every header is rebuilt on each call because recvmmsg overwrites the name length, control
  // length and flags.
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iovs{};
  std::array<sockaddr_storage, kRecvBatch> names{};
  // Aligned so the CMSG macros read their headers at proper alignment.
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kCmsgSpace>, kRecvBatch> ctrl{};
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    iovs[i] = {rx_buffers_.get() + i * kRecvBufSize, kRecvBufSize};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i].data();
    msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
  }
  int n = recvmmsg(socket_->native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
  // EINTR is treated like an empty queue and reported as 0.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -errno;
  for (int i = 0; i < n; ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    // Truncated datagrams are dropped without notice, so the count returned can be below n.
    if (h.msg_flags & MSG_TRUNC) continue;
    Datagram d;
    std::memcpy(&d.remote.storage, &names[i], h.msg_namelen);
    d.remote.len = h.msg_namelen;
    // The bound wildcard stands in when no packet info arrived.
    d.local = bound_;
    // On a dual-stack socket an IPv4 datagram reports IP_PKTINFO, and local_v4 gives its address
    // in IPv4-mapped form.
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
          c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.local = local_v6(info.ipi6_addr, info.ipi6_ifindex);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                 c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.local = local_v4(info.ipi_addr);
      }
    }
    // data points into rx_buffers_ and is overwritten by the next receive.
    d.data = {static_cast<std::uint8_t*>(iovs[i].iov_base), msgs[i].msg_len};
    out.push_back(d);
  }
  return static_cast<int>(out.size());
}

std::size_t UdpSocket::send(const SockAddr& local, const SockAddr& remote,
                            const std::uint8_t* buf, std::span<const std::size_t> lens) {
  std::array<mmsghdr, kMaxSendMsgs> msgs{};
  std::array<iovec, kMaxSendMsgs> iovs{};
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kCmsgSpace>, kMaxSendMsgs> ctrl{};
  std::array<std::size_t, kMaxSendMsgs> group_pkts{};
  // With a wildcard local address no packet info is attached, and the kernel picks the source.
  const bool set_source = !local.is_unspecified();

  std::size_t taken = 0;
  std::size_t next = 0;
  std::size_t offset = 0;
  // Each pass builds up to kMaxSendMsgs messages and makes one sendmmsg call.
  while (next < lens.size()) {
    // Group consecutive packets of one size (a shorter one may close the group) for GSO.
    std::size_t nmsgs = 0;
    std::size_t first_pkt = next;
    while (next < lens.size() && nmsgs < kMaxSendMsgs) {
      std::size_t seg = lens[next];
      std::size_t bytes = 0, count = 0;
      // With GSO, lengths 1200, 1200, 1200, 800, 1200 give a group of four (seg 1200, 4400 bytes)
      // that the 800 closes, then a group of one; without GSO each message holds one packet.
      while (next < lens.size() && (count == 0 || (gso_ && lens[next] <= seg &&
                                                   count < kMaxGsoSegments &&
                                                   bytes + lens[next] <= kMaxGsoBytes))) {
        bool shorter = lens[next] < seg;
        bytes += lens[next];
        ++count;
        ++next;
        // The kernel cuts a group every seg bytes, so only the last segment may be shorter.
        if (shorter) break;
      }
      msghdr& h = msgs[nmsgs].msg_hdr;
      // offset walks buf in the same order as lens.
      iovs[nmsgs] = {const_cast<std::uint8_t*>(buf + offset), bytes};
      offset += bytes;
      h.msg_name = const_cast<sockaddr*>(remote.get());
      h.msg_namelen = remote.len;
      h.msg_iov = &iovs[nmsgs];
      h.msg_iovlen = 1;
      std::size_t clen = 0;
      std::uint8_t* cbuf = ctrl[nmsgs].data();
      h.msg_control = cbuf;
      h.msg_controllen = ctrl[nmsgs].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      if (set_source && local.family() == AF_INET6) {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        auto* l = reinterpret_cast<const sockaddr_in6*>(&local.storage);
        info.ipi6_addr = l->sin6_addr;
        info.ipi6_ifindex = l->sin6_scope_id;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        clen += CMSG_SPACE(sizeof(in6_pktinfo));
        c = CMSG_NXTHDR(&h, c);
      } else if (set_source && local.family() == AF_INET) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        clen += CMSG_SPACE(sizeof(in_pktinfo));
        c = CMSG_NXTHDR(&h, c);
      }
      // A single-packet message carries no segment size.
      if (count > 1) {
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto segsize = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &segsize, sizeof segsize);
        clen += CMSG_SPACE(sizeof(std::uint16_t));
      }
      h.msg_controllen = clen;
      // With no ancillary data the control pointer is null and its length zero.
      if (clen == 0) h.msg_control = nullptr;
      // Maps each message back to its packet count, so a partial send can be counted in packets.
      group_pkts[nmsgs] = count;
      ++nmsgs;
    }
    int sent = sendmmsg(socket_->native_handle(), msgs.data(), static_cast<unsigned>(nmsgs),
                        MSG_DONTWAIT);
    if (sent < 0) {
      int err = errno;
      // The socket buffer is full: report the packets taken so far, leaving the rest unsent.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return taken;
      if (err == EIO && gso_) {
        // The route cannot segment: send one packet per message from here on.
        gso_ = false;
        // The batch is rebuilt from its first packet without GSO, with offset recomputed from the
        // lengths before it.
        next = first_pkt;
        offset = 0;
        for (std::size_t i = 0; i < first_pkt; ++i) offset += lens[i];
        continue;
      }
      // Anything else (an unreachable address, say) loses the group like a dropped packet.
      taken += group_pkts[0];
      next = first_pkt + group_pkts[0];
      offset = 0;
      for (std::size_t i = 0; i < next; ++i) offset += lens[i];
      continue;
    }
    for (int i = 0; i < sent; ++i) taken += group_pkts[i];
    // Fewer messages than built means the buffer filled partway, so sending stops here.
    if (static_cast<std::size_t>(sent) < nmsgs) return taken;
  }
  return taken;
}

}  // namespace qmh::p2p
