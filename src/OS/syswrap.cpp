// Blocking system calls that publish what the thread waits for.
#include "OS/syswrap.h"

#include <unistd.h>

#include "OS/threads.h"

// The block_state object is built before the call and destroyed only after it returns, so the name
// stays published exactly while the thread may block in the call. Every wrapper below follows this
// pattern and returns the system call's result unchanged.
ssize_t wrap_read(int fd, void* buf, size_t n) {
  block_state bs("read");
  return read(fd, buf, n);
}
ssize_t wrap_write(int fd, void const* buf, size_t n) {
  block_state bs("write");
  return write(fd, buf, n);
}
int wrap_close(int fd) {
  block_state bs("close");
  return close(fd);
}
int wrap_socket(int domain, int type, int protocol) {
  block_state bs("socket");
  return socket(domain, type, protocol);
}
int wrap_bind(int fd, sockaddr const* addr, socklen_t len) {
  block_state bs("bind");
  return bind(fd, addr, len);
}
int wrap_listen(int fd, int backlog) {
  block_state bs("listen");
  return listen(fd, backlog);
}
int wrap_accept(int fd, sockaddr* addr, socklen_t* len) {
  block_state bs("accept");
  return accept(fd, addr, len);
}
int wrap_connect(int fd, sockaddr const* addr, socklen_t len) {
  block_state bs("connect");
  return connect(fd, addr, len);
}
ssize_t wrap_recv(int fd, void* buf, size_t n, int flags) {
  block_state bs("recv");
  return recv(fd, buf, n, flags);
}
ssize_t wrap_recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len) {
  block_state bs("recvfrom");
  return recvfrom(fd, buf, n, flags, from, len);
}
ssize_t wrap_send(int fd, void const* buf, size_t n, int flags) {
  block_state bs("send");
  return send(fd, buf, n, flags);
}
ssize_t wrap_sendto(int fd, void const* buf, size_t n, int flags, sockaddr const* to,
                    socklen_t len) {
  block_state bs("sendto");
  return sendto(fd, buf, n, flags, to, len);
}
int wrap_select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout) {
  // select waits without limit only for a null timeout, so only that case gets the plain name. Any
  // non-null timeout is published as "select@T", even a zero one that merely polls.
  block_state bs(timeout ? "select@T" : "select");
  return select(n, r, w, e, timeout);
}
int wrap_poll(pollfd* fds, nfds_t n, int timeoutMs) {
  // poll waits for ever only for a negative timeout. Zero, a non-blocking check, and positive
  // values both publish "poll@T".
  block_state bs(timeoutMs >= 0 ? "poll@T" : "poll");
  return poll(fds, n, timeoutMs);
}
