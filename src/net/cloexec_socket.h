#pragma once
// Inside src/net only: TCP sockets that close on exec. Asio opens and accepts sockets without
// the flag, so a program the server starts (a terminal's tmux client, say) would hold a copy:
// a connection the server closes would stay open at its peer for as long as that program runs.
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

namespace zanu::netdetail {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

inline error_code lastSystemError() { return error_code(errno, boost::system::system_category()); }

// Opens s (a socket or an acceptor, closed) for protocol with close-on-exec set from the start.
template <class Socket>
void openCloseOnExec(Socket& s, const tcp& protocol, error_code& ec) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = lastSystemError();
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Connects s to the first endpoint that answers, each try on a close-on-exec socket; the error
// of the last try when none does.
template <class Socket, class Endpoints>
void connectCloseOnExec(Socket& s, const Endpoints& endpoints, error_code& ec) {
  ec = boost::asio::error::not_found;  // as Asio's connect says of an empty list
  for (const auto& entry : endpoints) {
    error_code ignored;
    s.close(ignored);
    openCloseOnExec(s, entry.endpoint().protocol(), ec);
    if (ec) continue;
    s.connect(entry.endpoint(), ec);
    if (!ec) return;
  }
  error_code ignored;
  s.close(ignored);
}

}  // namespace zanu::netdetail
