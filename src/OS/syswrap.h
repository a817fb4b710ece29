// Blocking system calls that publish what the thread waits for in its task
// list record (the call's name; "select@T" for a select with a time-out,
// "poll@T" for a poll with one).
// Results and errno are those of the system call.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cstddef>

ssize_t wrap_read(int fd, void* buf, size_t n);
ssize_t wrap_write(int fd, void const* buf, size_t n);
int wrap_close(int fd);
int wrap_socket(int domain, int type, int protocol);
int wrap_bind(int fd, sockaddr const* addr, socklen_t len);
int wrap_listen(int fd, int backlog);
int wrap_accept(int fd, sockaddr* addr, socklen_t* len);
int wrap_connect(int fd, sockaddr const* addr, socklen_t len);
ssize_t wrap_recv(int fd, void* buf, size_t n, int flags);
ssize_t wrap_recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len);
ssize_t wrap_send(int fd, void const* buf, size_t n, int flags);
ssize_t wrap_sendto(int fd, void const* buf, size_t n, int flags, sockaddr const* to, socklen_t len);
int wrap_select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout);
// Takes any descriptor number (select only those below FD_SETSIZE).
int wrap_poll(pollfd* fds, nfds_t n, int timeoutMs);
