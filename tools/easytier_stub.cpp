// A stand-in for the EasyTier program, installed as build/tools/easytier-core
// for tests that run the agent in a network namespace of their own.
//
//   easytier-core -c FILE
//
// Reads FILE strictly as the agent writes easytier.toml (the keys, sections
// and order the agent uses, TOML basic strings, "ipv4" a dotted IPv4
// address) and refuses anything else with exit status 2. Then it brings the
// "ipv4" address up with a /24 network on a TUN interface (et-stub0) and
// waits until SIGTERM or SIGINT, when it takes the interface down and exits
// 0. A TUN interface belongs to the open descriptor, so it goes away even
// when the stand-in is killed outright, as the real program's does.
//
// With EASYTIER_STUB_LOG set, one JSON line per event is appended to that
// file: {"event":"start", pid, config, cwd, args, instance_name, hostname,
// ipv4, network_name, network_secret, peers, mode}, {"event":"up"},
// {"event":"error", message} or {"event":"stop"}. Errors also go to
// standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

using wendaro::json::Value;

namespace {

constexpr const char* kInterface = "et-stub0";

void record(const Value& entry) {
    const char* path = std::getenv("EASYTIER_STUB_LOG");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    out << wendaro::json::encode(entry) << "\n";
}

[[noreturn]] void die(int status, const std::string& message) {
    std::fprintf(stderr, "easytier-core (stand-in): %s\n", message.c_str());
    Value e = Value::object();
    e["event"] = "error";
    e["message"] = message;
    record(e);
    std::exit(status);
}

void appendUTF8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The file as the agent writes it, line by line.
class ConfigReader {
public:
    explicit ConfigReader(std::string text) : text_(std::move(text)) {
        if (text_.empty() || text_.back() != '\n') fail("the file does not end with a line feed");
        std::size_t start = 0;
        while (start < text_.size()) {
            std::size_t end = text_.find('\n', start);
            std::string line = text_.substr(start, end - start);
            if (line.find('\r') != std::string::npos) fail("carriage return in line " + std::to_string(lines_.size() + 1));
            lines_.push_back(std::move(line));
            start = end + 1;
        }
    }

    bool atEnd() const { return pos_ >= lines_.size(); }
    const std::string& peek() const { return lines_[pos_]; }

    void expectLine(const std::string& want) {
        if (atEnd()) fail("missing line " + quoted(want));
        if (lines_[pos_] != want) fail("line " + std::to_string(pos_ + 1) + ": want " + quoted(want) + ", got " + quoted(lines_[pos_]));
        ++pos_;
    }

    // `key = "..."` with a TOML basic string.
    std::string stringValue(const std::string& key) {
        if (atEnd()) fail("missing key " + key);
        const std::string& line = lines_[pos_];
        const std::string head = key + " = \"";
        if (line.compare(0, head.size(), head) != 0) fail("line " + std::to_string(pos_ + 1) + ": want key " + key);
        std::string value;
        std::size_t i = head.size();
        for (;;) {
            if (i >= line.size()) fail("line " + std::to_string(pos_ + 1) + ": unterminated string");
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (c == '"') break;
            if (c < 0x20 || c == 0x7f) fail("line " + std::to_string(pos_ + 1) + ": raw control character in string");
            if (c != '\\') {
                value += static_cast<char>(c);
                ++i;
                continue;
            }
            if (i + 1 >= line.size()) fail("line " + std::to_string(pos_ + 1) + ": dangling backslash");
            char e = line[i + 1];
            i += 2;
            switch (e) {
                case '"': value += '"'; break;
                case '\\': value += '\\'; break;
                case 'b': value += '\b'; break;
                case 't': value += '\t'; break;
                case 'n': value += '\n'; break;
                case 'f': value += '\f'; break;
                case 'r': value += '\r'; break;
                case 'u':
                case 'U': {
                    std::size_t n = e == 'u' ? 4 : 8;
                    if (i + n > line.size()) fail("line " + std::to_string(pos_ + 1) + ": short unicode escape");
                    std::string hex = line.substr(i, n);
                    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                        fail("line " + std::to_string(pos_ + 1) + ": bad unicode escape");
                    unsigned long cp = std::stoul(hex, nullptr, 16);
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                        fail("line " + std::to_string(pos_ + 1) + ": escape is not a scalar value");
                    appendUTF8(value, cp);
                    i += n;
                    break;
                }
                default: fail("line " + std::to_string(pos_ + 1) + ": invalid escape \\" + std::string(1, e));
            }
        }
        if (i + 1 != line.size()) fail("line " + std::to_string(pos_ + 1) + ": text after the string");
        ++pos_;
        return value;
    }

    [[noreturn]] void fail(const std::string& why) const { die(2, "malformed easytier.toml: " + why); }

private:
    static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

    std::string text_;
    std::vector<std::string> lines_;
    std::size_t pos_ = 0;
};

struct Config {
    std::string instanceName, hostname, ipv4, networkName, networkSecret;
    std::vector<std::string> peers;
};

Config parseConfig(const std::string& text) {
    ConfigReader r(text);
    Config c;
    c.instanceName = r.stringValue("instance_name");
    c.hostname = r.stringValue("hostname");
    c.ipv4 = r.stringValue("ipv4");
    r.expectLine("listeners = []");
    r.expectLine("");
    r.expectLine("[network_identity]");
    c.networkName = r.stringValue("network_name");
    c.networkSecret = r.stringValue("network_secret");
    r.expectLine("");
    while (!r.atEnd() && r.peek() == "[[peer]]") {
        r.expectLine("[[peer]]");
        c.peers.push_back(r.stringValue("uri"));
        if (c.peers.back().empty()) r.fail("empty peer uri");
        r.expectLine("");
    }
    r.expectLine("[flags]");
    r.expectLine("enable_encryption = true");
    r.expectLine("latency_first = true");
    if (!r.atEnd()) r.fail("text after the [flags] section");
    if (c.instanceName.empty() || c.instanceName != c.hostname) r.fail("instance_name and hostname differ or are empty");
    in_addr ignored{};
    if (inet_pton(AF_INET, c.ipv4.c_str(), &ignored) != 1) r.fail("ipv4 is not an IPv4 address: " + c.ipv4);
    return c;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(2, "cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Creates the TUN interface and gives it the address; returns its descriptor.
int bringUp(const std::string& ipv4) {
    int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) die(1, errnoText("open /dev/net/tun"));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, kInterface, IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun, TUNSETIFF, &ifr) != 0) die(1, errnoText("TUNSETIFF"));

    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die(1, errnoText("socket"));
    auto setAddress = [&](unsigned long request, const char* text, const char* what) {
        ifreq req{};
        std::strncpy(req.ifr_name, kInterface, IFNAMSIZ - 1);
        auto* sin = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, text, &sin->sin_addr);
        if (::ioctl(sock, request, &req) != 0) die(1, errnoText(what));
    };
    setAddress(SIOCSIFADDR, ipv4.c_str(), "SIOCSIFADDR");
    setAddress(SIOCSIFNETMASK, "255.255.255.0", "SIOCSIFNETMASK");
    ifreq flags{};
    std::strncpy(flags.ifr_name, kInterface, IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFFLAGS, &flags) != 0) die(1, errnoText("SIOCGIFFLAGS"));
    flags.ifr_flags |= IFF_UP;
    if (::ioctl(sock, SIOCSIFFLAGS, &flags) != 0) die(1, errnoText("SIOCSIFFLAGS"));
    ::close(sock);
    return tun;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken synchronously below; blocked first so that none is lost.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 2 || args[0] != "-c") die(2, "usage: easytier-core -c FILE");
    const std::string& path = args[1];
    if (path.empty() || path[0] != '/') die(2, "the configuration path is not absolute: " + path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) die(2, errnoText(("stat " + path).c_str()));
    Config c = parseConfig(readAll(path));

    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    Value start = Value::object();
    start["event"] = "start";
    start["pid"] = static_cast<int>(::getpid());
    start["config"] = path;
    start["cwd"] = cwd;
    start["args"] = args;
    start["instance_name"] = c.instanceName;
    start["hostname"] = c.hostname;
    start["ipv4"] = c.ipv4;
    start["network_name"] = c.networkName;
    start["network_secret"] = c.networkSecret;
    start["peers"] = c.peers;
    start["mode"] = st.st_mode & 07777;
    record(start);

    int tun = bringUp(c.ipv4);
    Value up = Value::object();
    up["event"] = "up";
    record(up);

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    ::close(tun);
    Value done = Value::object();
    done["event"] = "stop";
    record(done);
    return 0;
}
