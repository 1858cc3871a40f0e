// A preloaded library (LD_PRELOAD) that appends the address of every TCP or
// UDP connect() of the process to the file WENDARO_CONNECT_LOG names, one
// "host port" line each, before the real call: tests read it to show which
// hosts a program tried to reach, including attempts the kernel refuses.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

void record(const sockaddr* addr) {
    const char* path = std::getenv("WENDARO_CONNECT_LOG");
    if (!path || !addr) return;
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    } else {
        return;
    }
    char line[INET6_ADDRSTRLEN + 16];
    int n = std::snprintf(line, sizeof line, "%s %u\n", host, port);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write of a short line with O_APPEND: lines of threads never mix.
    (void)!write(fd, line, static_cast<std::size_t>(n));
    close(fd);
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
    static auto real = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
    record(addr);
    return real(fd, addr, len);
}
