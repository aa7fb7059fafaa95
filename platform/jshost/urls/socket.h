// The socket calls that both halves of the app socket use.
#ifndef JSHOST_URLS_SOCKET_H
#define JSHOST_URLS_SOCKET_H

#include <sys/un.h>

#include <string>

namespace jshost {

// The address of a Unix socket at path; false when the path does not fit one.
bool socketAddress(const std::string& path, sockaddr_un& a);
// A connected socket to path, or -1 (errno set).
int connectSocket(const std::string& path);
// Writes all of s; false when the peer went away.
bool sendAll(int fd, const std::string& s);

}  // namespace jshost

#endif
