// activity-sim: the simulated activity service. See README.md beside this file.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/hex.hpp"
#include "simulator.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Every port starts at -1, meaning not given, so parseArgs can tell a missing port from 0, which
// asks the system for a free one. path collects the --path-* flags as JSON for
// PathSettings::FromJSON.
struct Options {
  int httpsPort = -1;
  int wssPort = -1;
  int controlPort = -1;
  std::string cert;
  std::string key;
  std::string stateFile;
  int threads = 2;
  int logLimit = 50000;
  bool noControlToken = false;
  nlohmann::json path = nlohmann::json::object();
};

constexpr const char* kUsage =
    "usage: activity-sim --https-port N --wss-port N --control-port N "
    "--cert FILE --key FILE [--state FILE] [--threads N] [--log-limit N] "
    "[--no-control-token]\n"
    "       [--path-up-ms MS] [--path-down-ms MS] [--path-jitter-ms MS] "
    "[--path-seed N]\n";

// Prints the reason and the usage text to stderr and exits with status 2. Argument, state-file,
// certificate, key and path errors all end here.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "activity-sim: " << why << "\n" << kUsage;
  std::exit(2);
}

// stoi must consume the whole string, so "12x" fails. Its exceptions for non-numbers and overflow
// are swallowed and, like an out-of-range value, end in usage; for example, --threads 0 is below
// lo 1 and exits.
int parseNumber(const std::string& flag, const std::string& text, int lo, int hi) {
  try {
    std::size_t used = 0;
    int v = std::stoi(text, &used);
    if (used == text.size() && v >= lo && v <= hi) return v;
  } catch (...) {
  }
  usage(flag + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

// Every flag except --help, -h and --no-control-token consumes the next argument, and a repeated
// flag keeps its last value. Delay flags map to JSON keys by trimming "--path-" and "-ms":
// "--path-up-ms" is 12 characters, so substr(7, 2) gives "up" and the key "up_ms".
Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (flag == "--no-control-token") {
      o.noControlToken = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + flag);
    std::string value = argv[++i];
    if (flag == "--https-port") {
      o.httpsPort = parseNumber(flag, value, 0, 65535);
    } else if (flag == "--wss-port") {
      o.wssPort = parseNumber(flag, value, 0, 65535);
    } else if (flag == "--control-port") {
      o.controlPort = parseNumber(flag, value, 0, 65535);
    } else if (flag == "--cert") {
      o.cert = value;
    } else if (flag == "--key") {
      o.key = value;
    } else if (flag == "--state") {
      o.stateFile = value;
    } else if (flag == "--threads") {
      o.threads = parseNumber(flag, value, 1, 64);
    } else if (flag == "--log-limit") {
      o.logLimit = parseNumber(flag, value, 1, 10000000);
    } else if (flag == "--path-up-ms" || flag == "--path-down-ms" || flag == "--path-jitter-ms") {
      // Checked with the rest of the path below, as the control API checks it.
      o.path[flag.substr(7, flag.size() - 10) + "_ms"] = parseNumber(flag, value, 0, 10000);
    } else if (flag == "--path-seed") {
      o.path["seed"] = parseNumber(flag, value, 0, 2147483647);
    } else {
      usage("unknown option " + flag);
    }
  }
  if (o.httpsPort < 0 || o.wssPort < 0 || o.controlPort < 0)
    usage("all three ports are required (0 picks a free one)");
  if (o.cert.empty() || o.key.empty()) usage("--cert and --key are required");
  return o;
}

// Binds only the IPv4 loopback address, with address reuse so a quick restart can take the same
// port. Any failing step skips the remaining ones and exits with status 2, naming the listener.
tcp::acceptor listen(asio::io_context& io, int port, const char* what) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "activity-sim: cannot listen for " << what << " on 127.0.0.1:" << port << ": "
              << ec.message() << "\n";
    std::exit(2);
  }
  return acceptor;
}

// 32 random bytes in hex.
std::string randomToken() {
  // 32 bytes give a 64-character hex token. If no random bytes are available, startup stops rather
  // than going on without a token.
  std::uint8_t bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::cerr << "activity-sim: no random bytes for the control token\n";
    std::exit(2);
  }
  return quillot::HexBytes(std::span<const std::uint8_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a peer that has closed fails as an error on that connection
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  Options opt = parseArgs(argc, argv);

  quillot::sim::State initial = quillot::sim::ExampleState();
  if (!opt.stateFile.empty()) {
    std::ifstream in(opt.stateFile);
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    // Parsing without exceptions yields a discarded value on bad JSON, so both an unreadable file
    // and invalid text end in usage.
    if (!in || j.is_discarded()) usage("cannot read JSON state from " + opt.stateFile);
    auto state = quillot::sim::StateFromJSON(j);
    if (!state) usage(opt.stateFile + ": " + state.error().what());
    initial = std::move(*state);
  }

  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  // SSLv2 and SSLv3 are refused. The certificate chain and the PEM key are loaded next, and either
  // failure exits.
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3,
                  ec);
  tls.use_certificate_chain_file(opt.cert, ec);
  if (ec) usage("cannot load certificate " + opt.cert + ": " + ec.message());
  tls.use_private_key_file(opt.key, asio::ssl::context::pem, ec);
  if (ec) usage("cannot load key " + opt.key + ": " + ec.message());

  // Outlives the io_context, whose pending coroutines refer to it.
  quillot::sim::Simulator sim(std::move(initial), std::move(tls),
                              static_cast<std::size_t>(opt.logLimit));
  // Without the flag, a fresh random token is made on every start. With the flag, no token is
  // generated here.
  if (opt.noControlToken) {
    std::cerr << "activity-sim: WARNING: --no-control-token: the control API answers ANYONE "
                 "who reaches 127.0.0.1:<control>, other local users and web pages included. "
                 "Use it only by hand, on a machine of your own.\n";
  } else {
    sim.controlToken = randomToken();
  }
  // The path flags go through the same FromJSON checks as the control API. With no path flags the
  // object is empty and every delay is zero.
  auto path = quillot::sim::PathSettings::FromJSON(opt.path);
  if (!path) usage(path.error().what());
  sim.path.Set(*path);
  asio::io_context io(opt.threads);

  // All three listeners are bound before the ports line is printed, so a bind failure exits with
  // nothing on stdout. With port 0, the port the system chose is read back from local_endpoint.
  auto https = listen(io, opt.httpsPort, "HTTPS");
  auto wss = listen(io, opt.wssPort, "WSS");
  auto control = listen(io, opt.controlPort, "control");
  // The token goes out on stdout only, the pipe of whoever started us: not on
  // the command line or in the environment, where other processes may look.
  const auto ports = nlohmann::json{{"https", https.local_endpoint().port()},
                                    {"wss", wss.local_endpoint().port()},
                                    {"control", control.local_endpoint().port()},
                                    {"token", sim.controlToken}};

  // The three servers run as detached coroutines on io, all sharing the one sim.
  asio::co_spawn(io, quillot::sim::ServeHttps(sim, std::move(https)), asio::detached);
  asio::co_spawn(io, quillot::sim::ServeWss(sim, std::move(wss)), asio::detached);
  asio::co_spawn(io, quillot::sim::ServeControl(sim, std::move(control)), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM stops io, which makes every run() call return so the workers can be joined.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  // The one line a launcher waits for; nothing else goes to stdout.
  std::cout << ports.dump() << std::endl;

  std::vector<std::thread> workers;
  // The main thread is one of the threads running io, so --threads 1 starts no workers.
  for (int i = 1; i < opt.threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  return 0;
}
